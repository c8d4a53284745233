/*
 * Turns the text of a replica root into one of three variants and writes such a variant back as
 * text. parseRoot has split cut the text into protocol, user, host, port and path; split returns
 * nothing for a plain local path. build then decides which of those pieces the protocol allows or
 * requires and fills in the matching root type. The steps fail differently: split throws
 * std::invalid_argument for malformed text, build throws Prefs::IllegalValue for pieces that do
 * not fit together.
 */
#include "startup/Clroot.h"

#include <cctype>
#include <stdexcept>

namespace Clroot {

Prefs::Pref<std::string> sshversion;

namespace {

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// A run of these characters stops at '@', ':' or '/', which is how split finds the ends of user
// and host.
bool isNameChar(char c) { return isLetter(c) || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.'; }

size_t letterRun(const std::string& s, size_t from) {
  size_t i = from;
  while (i < s.size() && isLetter(s[i])) ++i;
  return i - from;
}

size_t nameRun(const std::string& s, size_t from) {
  size_t i = from;
  while (i < s.size() && isNameChar(s[i])) ++i;
  return i - from;
}

struct Parts {
  std::string protocol;
  std::optional<std::string> user, host, port, path;
};

// build handles file, rsh and socket by name and treats what is left as ssh, so a protocol added
// here needs its own branch there.
bool isKnownProtocol(const std::string& p) { return p == "file" || p == "rsh" || p == "socket" || p == "ssh"; }

// Step one: protocol, user, host, port and path, or nothing for a plain local path.
std::optional<Parts> split(const std::string& s) {
  Parts parts;
  size_t pos;
  size_t letters = letterRun(s, 0);
  if (letters > 0 && s.compare(letters, 3, "://") == 0) {
    parts.protocol = s.substr(0, letters);
    if (parts.protocol == "duplia")
      throw std::invalid_argument("protocol duplia has been deprecated, use file, ssh, rsh, or socket instead");
    if (!isKnownProtocol(parts.protocol)) throw std::invalid_argument("unrecognized protocol " + parts.protocol);
    pos = letters + 3;
  } else if (s.compare(0, 2, "//") == 0) {
    parts.protocol = "file";
    pos = 2;
  } else {
    // Catches a known protocol with its slashes missing, such as ssh:host. Other prefixes stay
    // local paths, as in c:/dir, where c is no protocol.
    if (letters > 0 && letters < s.size() && s[letters] == ':' && isKnownProtocol(s.substr(0, letters))) {
      std::string prefix = s.substr(0, letters + 1);
      throw std::invalid_argument("ill-formed replica " + s + " (" + prefix + " must be followed by //)");
    }
    return std::nullopt;
  }

  size_t userLength = nameRun(s, pos);
  // The run counts as a user only if '@' follows. Otherwise pos stays put and the same characters
  // are read again as the host.
  if (userLength > 0 && pos + userLength < s.size() && s[pos + userLength] == '@') {
    parts.user = s.substr(pos, userLength);
    pos += userLength + 1;
  }
  size_t hostLength = nameRun(s, pos);
  if (hostLength > 0) {
    parts.host = s.substr(pos, hostLength);
    pos += hostLength;
  }
  if (pos < s.size() && s[pos] == ':') {
    size_t end = s.find('/', pos + 1);
    if (end == std::string::npos) end = s.size();
    // With an empty port, as in host:/dir, pos stays on the colon, so the rest does not start with
    // a slash and is rejected below.
    if (end > pos + 1) {
      parts.port = s.substr(pos + 1, end - pos - 1);
      pos = end;
    }
  }
  std::string rest = s.substr(pos);
  if (rest.empty() || rest == "/") {
    // no path
  } else if (rest[0] == '/') {
    parts.path = rest.substr(1);
  } else {
    throw std::invalid_argument("ill-formed replica " + s);
  }
  return parts;
}

[[noreturn]] void illegal(const std::string& s, const std::string& why) { throw Prefs::IllegalValue(s + ": " + why); }

CommandLineRoot build(const std::string& s, const Parts& p) {
  if (p.protocol == "file") {
    if (p.host) {
      if (p.port) illegal(s, "ill-formed (cannot use a port number with file)");
      // The host goes back into the path: //server/share/dir, split into server and share/dir,
      // becomes the local path //server/share/dir again.
      return LocalRoot{"//" + *p.host + "/" + p.path.value_or("")};
    }
    if (p.user || p.port) illegal(s, "missing host");
    return LocalRoot{p.path};
  }
  if (p.protocol == "rsh") {
    if (!p.host) illegal(s, "missing host");
    if (p.port) illegal(s, "ill-formed (cannot use a port number with rsh)");
    return ShellRoot{"rsh", *p.host, p.user, std::nullopt, p.path};
  }
  if (p.protocol == "socket") {
    if (p.host) {
      if (p.user) illegal(s, "ill-formed (cannot use a user with socket)");
      if (!p.port) illegal(s, "ill-formed (must give a port number with socket)");
      return SocketRoot{*p.host, *p.port, p.path};
    }
    if (p.port || p.user) illegal(s, "missing host");
    illegal(s, "ill-formed (must give a port number with socket)");
  }
  // ssh
  if (!p.host) illegal(s, "missing host");
  // The preference is read at this moment, so a later change of sshversion does not alter roots
  // already built.
  return ShellRoot{"ssh" + sshversion.get(), *p.host, p.user, p.port, p.path};
}

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

CommandLineRoot parseRoot(const std::string& s) {
  std::optional<Parts> parts = split(s);
  if (!parts) return LocalRoot{s};
  return build(s, *parts);
}

std::string commandLineRootToString(const CommandLineRoot& r) {
  if (const auto* l = std::get_if<LocalRoot>(&r)) {
    if (!l->path) return ".";
    const std::string& p = *l->path;
    // A local path that would read back as a protocol is written with an explicit one.
    if (startsWith(p, "file:") || startsWith(p, "ssh:") || startsWith(p, "rsh:") || startsWith(p, "socket:"))
      return startsWith(p, "//") ? "file:" + p : "file:///" + p;
    return p;
  }
  if (const auto* sh = std::get_if<ShellRoot>(&r))
    return sh->shell + "://" + (sh->user ? *sh->user + "@" : "") + sh->host + (sh->port ? ":" + *sh->port : "") + "/" +
           sh->path.value_or("");
  const auto& so = std::get<SocketRoot>(r);
  return "socket://" + so.host + ":" + so.port + "/" + so.path.value_or("");
}

void init() {
  sshversion = Prefs::createString(
      "sshversion", "", "*optional version suffix for ssh command [1 or 2]",
      "Appended to the name of the ssh command for roots of the ssh protocol: with 2, the remote shell is "
      "started as ssh2. Empty (the default) runs plain ssh.");
}

}  // namespace Clroot
