#include "propagation/CopyRemote.h"

#include "propagation/Xferhint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "archive/Abort.h"
#include "fs/Fileinfo.h"
#include "fs/Os.h"
#include "paths/PathsCodec.h"
#include "remote/Connect.h"
#include "remote/Lwt_util.h"
#include "remote/Remote.h"
#include "startup/Trace.h"
#include "startup/Util.h"

namespace Copy {

// Defined with the local copies.
bool tryCopyMovedFile(const Fspath::Fspath& fspathTo, const Path::Path& tempPath, const Path::Path& finalPath,
                      const TargetState& targetState, const Props::Props& props,
                      const Fingerprint::FullFingerprint& fingerprint, Uutil::FileSize resourceLength,
                      Uutil::ItemId itemId);

namespace {

// Fspaths travel as their text (the type has no empty value to decode into).
struct TransmitArg {
  std::string fspathFrom;
  Path::Path pathFrom;
  std::string workingDir;
  Path::Path tempPath;
  Path::Path finalPath;
  TargetState targetState;
  Props::Props props;
  Fingerprint::FullFingerprint fingerprint;
  Osx::ResourceStamp resourceStamp;
  Uutil::ItemId itemId;
  auto fields() {
    return std::tie(fspathFrom, pathFrom, workingDir, tempPath, finalPath, targetState, props, fingerprint,
                    resourceStamp, itemId);
  }
  auto fields() const {
    return std::tie(fspathFrom, pathFrom, workingDir, tempPath, finalPath, targetState, props, fingerprint,
                    resourceStamp, itemId);
  }
};

// The block signatures of a difference transfer go first; none means whole.
struct CompressArg {
  std::optional<std::vector<std::vector<std::pair<int, std::string>>>> signatures;
  std::string fspath;
  Path::Path path;
  ForkKind fork;
  Uutil::FileSize length;
  Uutil::ItemId itemId;
  int id;
  auto fields() { return std::tie(signatures, fspath, path, fork, length, itemId, id); }
  auto fields() const { return std::tie(signatures, fspath, path, fork, length, itemId, id); }
};

// A file being received, by transfer id.
struct Receiver {
  std::string fspath;
  Path::Path path;
  Uutil::ItemId itemId;
  Osx::Channel out;
  bool finished = false;
};
std::map<int, std::shared_ptr<Receiver>>& receivers() {
  static std::map<int, std::shared_ptr<Receiver>> r;
  return r;
}

Lwt_util::Throttle& transferGate() {
  static Lwt_util::Throttle t = Lwt_util::make_throttle(440);
  return t;
}

Remote::TwoRootCmd<TransmitArg, void> transmitFileCmd;
Remote::ServerCmd<CompressArg, void> compressCmd;
Remote::ServerCmd<Remote::TransferInstruction, void> processTransferInstructionCmd;
Remote::ServerCmd<std::pair<std::string, Path::Path>, Uutil::FileSize> fileSizeCmd;

void writeAll(int fd, std::string_view bytes, const std::string& name) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    Util::checkSys(n, "write", name);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

Osx::Channel openNew(const std::string& fspath, const Path::Path& path) {
  std::string name = Fspath::concatToString(Fspath::localString2fspath(fspath), path);
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == 524))
    fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  return Osx::Channel(Util::checkSys(fd, "open", name));
}

Osx::Channel openSource(const std::string& fspath, const Path::Path& path) {
  std::string name = Fspath::concatToString(Fspath::localString2fspath(fspath), path);
  Osx::Channel in(Util::checkSys(::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW), "open", name));
  struct stat st;
  Util::checkSys(::fstat(in.fd(), &st), "fstat", name);
  if (!S_ISREG(st.st_mode)) throw Util::Transient(Util::format("The file %s is not a regular file", name.c_str()));
  int flags = Util::checkSys(::fcntl(in.fd(), F_GETFL), "fcntl", name);
  Util::checkSys(::fcntl(in.fd(), F_SETFL, flags & ~O_NONBLOCK), "fcntl", name);
  return in;
}

// A request from the other host names files of this host: they must lie in a replica
// this host serves.
void checkServed(const std::string& fspath) {
  if (Trace::runningAsServer || Remote::servesRoots()) Remote::checkServedPath(Fspath::localString2fspath(fspath));
}

// The source side: reads the fork and sends it as instructions, one after the other.
Lwt::Promise<void> compress(Remote::Connection& connection, CompressArg a) {
  checkServed(a.fspath);
  if (a.signatures) throw Util::Transient("Transfers of differences are not supported by this version");
  if (a.fork != ForkKind::DATA) throw Util::Transient("Resource forks are not transferred between hosts by this version");
  Osx::Channel in = Util::convertErrorsToTransient("rsync sender", [&] { return openSource(a.fspath, a.path); });
  std::string name = Fspath::concatToString(Fspath::localString2fspath(a.fspath), a.path);
  Uutil::FileSize left = a.length;
  std::vector<char> buffer(maxLiteral);
  for (;;) {
    size_t want = static_cast<size_t>(std::min<Uutil::FileSize>(left, maxLiteral));
    size_t got = 0;
    while (got < want) {
      ssize_t n = ::read(in.fd(), buffer.data() + got, want - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) Util::convertErrorsToTransient("rsync sender", [&] { Util::throwSystemError("read", name); });
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    left -= got;
    bool last = got < want || left == 0;
    std::string instruction;
    instruction.reserve(got + 4);
    if (got > 0) appendLiteral(instruction, std::string_view(buffer.data(), got));
    if (last) instruction += 'E';
    Lwt::Promise<void> delivered = processTransferInstructionCmd(
        connection, Remote::TransferInstruction{a.id, Remote::chunkOf(std::move(instruction))});
    co_await delivered;
    if (got > 0) Uutil::reportProgress(a.itemId, static_cast<Uutil::FileSize>(got), "r");
    if (last) break;
  }
  in.close();
}

Lwt::Promise<void> receiveInstruction(Remote::TransferInstruction ti) {
  auto it = receivers().find(ti.id);
  if (it == receivers().end())
    throw Util::Fatal(Util::format("Received data for a transfer that is not in progress (id %d)", ti.id));
  std::shared_ptr<Receiver> r = it->second;
  if (r->finished) throw Util::Fatal(Util::format("Received data after the end of transfer %d", ti.id));
  Util::convertErrorsToTransient("processing a transfer instruction", [&] {
    if (!r->out.isOpen()) r->out = openNew(r->fspath, r->path);
    std::string name = Fspath::concatToString(Fspath::localString2fspath(r->fspath), r->path);
    r->finished = applyWholeInstruction(ti.data.view(), [&](std::string_view bytes) {
      writeAll(r->out.fd(), bytes, name);
      Uutil::reportProgress(r->itemId, static_cast<Uutil::FileSize>(bytes.size()), "r");
    });
  });
  return Lwt::return_();
}

void applyTargetProps(const TransmitArg& a) {
  Fspath::Fspath workingDir = Fspath::localString2fspath(a.workingDir);
  if (std::holds_alternative<Update>(a.targetState))
    Fileinfo::applyProps(workingDir, a.tempPath, Fileinfo::Copy{a.finalPath}, a.props);
  else
    Fileinfo::applyProps(workingDir, a.tempPath, Fileinfo::Set{Props::defaultFile()}, a.props);
}

// The target side: a local copy of an identical file when there is one, otherwise the
// source host sends the bytes.
Lwt::Promise<void> transmitFile(Remote::Connection& connection, TransmitArg a) {
  checkServed(a.workingDir);
  Uutil::FileSize resourceLength = Osx::resourceLength(a.resourceStamp);
  if (resourceLength > 0)
    throw Util::Transient("Resource forks are not transferred between hosts by this version");
  if (Xferhint::xferbycopying.get() &&
      tryCopyMovedFile(Fspath::localString2fspath(a.workingDir), a.tempPath, a.finalPath, a.targetState, a.props, a.fingerprint, resourceLength,
                       a.itemId))
    co_return;
  Util::debug("copy", [&] {
    Util::printMessage("getFile(%s,%s) -> (%s,%s)\n", a.fspathFrom.c_str(), a.pathFrom.str().c_str(),
                       a.workingDir.c_str(), a.tempPath.str().c_str());
    Util::printMessage("src file size = %lld bytes\n", static_cast<long long>(a.props.length));
  });
  int id = Remote::newMessageId();
  auto receiver = std::make_shared<Receiver>();
  receiver->fspath = a.workingDir;
  receiver->path = a.tempPath;
  receiver->itemId = a.itemId;
  receivers()[id] = receiver;
  Util::debug("copy", [&] { Util::printMessage("startReceivingFile: %s\n", a.tempPath.str().c_str()); });
  std::exception_ptr failure;
  try {
    Lwt::Promise<void> sent = compressCmd(
        connection, CompressArg{std::nullopt, a.fspathFrom, a.pathFrom, ForkKind::DATA, a.props.length, a.itemId, id});
    co_await sent;
  } catch (...) {
    failure = std::current_exception();
  }
  receivers().erase(id);
  if (failure) std::rethrow_exception(failure);  // the channel closes itself, errors ignored
  Util::convertErrorsToTransient("closing files", [&] {
    if (!receiver->out.isOpen()) receiver->out = openNew(a.workingDir, a.tempPath);
    receiver->out.close();
  });
  if (!receiver->finished) throw Util::Transient("The transfer of " + a.pathFrom.str() + " ended before its end");
  Util::convertErrorsToTransient("copying", [&] { applyTargetProps(a); });
}

}  // namespace

int transferWeight(Uutil::FileSize dataLength, Uutil::FileSize resourceLength) {
  Uutil::FileSize l = std::max(dataLength, resourceLength);
  Uutil::FileSize kb = (l + 1023) / 1024;
  return static_cast<int>(std::min<Uutil::FileSize>(64, kb)) + 8;
}

void appendLiteral(std::string& out, std::string_view data) {
  while (!data.empty()) {
    size_t n = std::min(data.size(), maxLiteral);
    out += 'S';
    out += static_cast<char>(n & 0xFF);
    out += static_cast<char>((n >> 8) & 0xFF);
    out.append(data.data(), n);
    data.remove_prefix(n);
  }
}

bool applyWholeInstruction(std::string_view instruction, const std::function<void(std::string_view)>& write) {
  size_t pos = 0;
  while (pos < instruction.size()) {
    char token = instruction[pos];
    if (token == 'E') {
      if (pos + 1 != instruction.size()) throw Util::Fatal("Transfer instruction: bytes after the end token");
      return true;
    }
    if (token != 'S') throw Util::Fatal(Util::format("Transfer instruction: unexpected token %d", token & 0xFF));
    if (instruction.size() - pos < 3) throw Util::Fatal("Transfer instruction: literal cut short");
    size_t n = static_cast<uint8_t>(instruction[pos + 1]) | static_cast<size_t>(static_cast<uint8_t>(instruction[pos + 2])) << 8;
    if (instruction.size() - pos - 3 < n) throw Util::Fatal("Transfer instruction: literal cut short");
    write(instruction.substr(pos + 3, n));
    pos += 3 + n;
  }
  return false;
}

Lwt::Promise<void> copyBetweenHosts(Common::Root rootFrom, Path::Path pathFrom, Common::Root rootTo,
                                    Fspath::Fspath workingDir, Path::Path tempPath, Path::Path finalPath,
                                    TargetState targetState, Props::Props props,
                                    Fingerprint::FullFingerprint fingerprint, Osx::ResourceStamp resourceStamp,
                                    Uutil::ItemId itemId) {
  int weight = transferWeight(props.length, Osx::resourceLength(resourceStamp));
  TransmitArg arg{rootFrom.fspath.str(), pathFrom, workingDir.str(), tempPath, finalPath, targetState, props, fingerprint,
                  resourceStamp, itemId};
  return Lwt_util::run_throttled(transferGate(), weight, [rootTo, rootFrom, arg, itemId] {
    Abort::check(itemId);
    return transmitFileCmd(rootTo, rootFrom, arg);
  });
}

void initRemote() {
  transmitFileCmd = Remote::declareRootCmdWithConnection<TransmitArg, void>("transmitFile", transmitFile);
  compressCmd = Remote::declareServerCmd<CompressArg, void>("compress", compress);
  processTransferInstructionCmd = Remote::declareCodedServerCmd<Remote::TransferInstruction, void>(
      "processTransferInstruction", Remote::transferInstructionCodec(), Remote::defaultCodec<std::monostate>(),
      [](Remote::Connection&, Remote::TransferInstruction ti) { return receiveInstruction(std::move(ti)); });
  fileSizeCmd = Remote::declareServerCmd<std::pair<std::string, Path::Path>, Uutil::FileSize>(
      "fileSize", [](Remote::Connection&, std::pair<std::string, Path::Path> p) {
        checkServed(p.first);
        return Lwt::return_(Util::convertErrorsToTransient("getting file size", [&] {
          return Fileinfo::query(false, Fspath::localString2fspath(p.first), p.second).props.length;
        }));
      });
}

}  // namespace Copy
