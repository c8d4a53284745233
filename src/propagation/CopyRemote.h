// Copy between hosts: the file's bytes travel over the connection as transfer
// instructions (Transfer.h), written on the target host into the temporary file.
//
// Contract:
// - copyBetweenHosts produces workingDir+tempPath on rootTo exactly as a local copy
//   would (exclusive creation, properties applied last) or fails with Util::Transient;
//   the temporary file is then the caller's to remove. Transfers wait for admission
//   to one process-wide gate of transferGateLimit units, a file weighing 8 to 72 by its size.
// - A file of at most withBytesLimit bytes without a resource fork, going whole from
//   this host to the other, travels with its bytes in one request ("receiveWithBytes"):
//   this host reads it on a worker thread, as far as the length the scan saw, straight
//   into the request; the target writes it as above, on a worker thread where the
//   properties are all set on the open file, the files that arrive meanwhile one after
//   the other. A peer
//   that does not know that command (an older build) is asked with "transmitFile" from
//   then on.
// - With "rsync" set and both the version being replaced and the source at least one
//   block long, the target signs its previous version (finalPath), sends the
//   signatures to the source ("receiveRemBi", then "compress"), and the source sends
//   only the differences; otherwise the file travels whole.
// - A peer that sends instructions no correct sender makes, or a previous version
//   that shrank after it was signed, fails the file with a Transient error that says
//   so; nothing is renamed, the old version stays.
// - The source keeps a bounded number of instructions in flight: each is sent without
//   waiting for the one before to be answered, and the first failure reported by the
//   target ends the sending. The source's answer to "compress" does not wait for the
//   answers to the last instructions: the target reports its own failures.
// - The bytes the target writes are digested as they are written (whole and difference
//   instructions alike); the archive's check of the copy uses that digest instead of
//   reading the file again (Os::noteWrittenDigest).
// - A host that serves a request only reads or writes files under a root it was
//   asked to canonize; anything else is a Fatal error reply.
// - A resource fork of positive length follows the data fork the same way (whole, or
//   as differences against the fork of the version being replaced) and lands in the
//   temporary file's AppleDouble companion; a fork that arrives with another length
//   than the source announced fails the file.
// - The target holds the directory of the temporary file (Dirfd::Hold) for the file's
//   steps, and sets and reads back the properties on the temporary file still open
//   after its last byte, as a local copy does.
#pragma once

#include "propagation/Copy.h"

namespace Copy {

Lwt::Promise<void> copyBetweenHosts(Common::Root rootFrom, Path::Path pathFrom, Common::Root rootTo,
                                    Fspath::Fspath workingDir, Path::Path tempPath, Path::Path finalPath,
                                    TargetState targetState, Props::Props props,
                                    Fingerprint::FullFingerprint fingerprint, Osx::ResourceStamp resourceStamp,
                                    Uutil::ItemId itemId);

// The weight of a transfer in the gate: min(64, ceil(length / 1024)) + 8.
int transferWeight(Uutil::FileSize dataLength, Uutil::FileSize resourceLength);
// The gate's size. Every file costs two round trips between the hosts, and each host
// answers a whole turn's requests at once, so the two take turns unless enough files
// are under way for each to find work while the other answers: eight times the 440
// units first chosen, which admits about four hundred small files (one descriptor
// each on either host, well under the usual 1024), or four dozen large ones each
// holding at most instructionsInFlight instructions (1 MB) on the source.
inline constexpr int transferGateLimit = 3520;

// Files of at most this many bytes, without a resource fork, going whole from this
// host to the other travel with their bytes in one request. Most files of a tree are
// below it, and those above it carry their bytes in instructions at full speed; the
// gate keeps what the source holds of such files to about a dozen megabytes.
inline constexpr Uutil::FileSize withBytesLimit = 256 * 1024;

// How many transfer instructions of one file the source sends ahead of the target's
// answers.
inline constexpr std::size_t instructionsInFlight = 16;

// Files being sent between hosts now, and the most at once since resetTransferPeak:
// what says whether the steps ahead of the transfers keep the gate full.
struct TransferCount {
  int now = 0;
  int peak = 0;
};
TransferCount transferCount();
void resetTransferPeak();

void initRemote();

}  // namespace Copy
