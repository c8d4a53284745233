// Copy between hosts: the file's bytes travel over the connection as transfer
// instructions (a token stream of literals ending with an end token), written on the
// target host into the temporary file.
//
// Contract:
// - copyBetweenHosts produces workingDir+tempPath on rootTo exactly as a local copy
//   would (exclusive creation, properties applied last) or fails with Util::Transient;
//   the temporary file is then the caller's to remove. Transfers wait for admission
//   to one process-wide gate of 440 units, a file weighing 8 to 72 by its size.
// - A host that serves a request only reads or writes files under a root it was
//   asked to canonize; anything else is a Fatal error reply.
// - Every transfer is whole for now; the receiver applies the token stream, so a
//   difference mode needs only a sender and block signatures.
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

// The whole-file token stream: literals "S" + 2-byte length + bytes, then "E".
// Appends the tokens for `data` (at most maxLiteral bytes per literal) to `out`.
inline constexpr size_t maxLiteral = 65500 - 3;
void appendLiteral(std::string& out, std::string_view data);
// Applies one instruction's tokens to a whole-file receiver: the literal bytes are
// handed to `write`; true when the end token came. Fatal on anything else (block
// references included, which only a difference transfer may send).
bool applyWholeInstruction(std::string_view instruction, const std::function<void(std::string_view)>& write);

void initRemote();

}  // namespace Copy
