#include "startup/Strings.h"

namespace Strings {

namespace {

Topic topic(const std::string& name, const std::string& title, const std::string& body) {
  return Topic{name, title, title + "\n\n" + body};
}

}  // namespace

const std::vector<Topic>& docs() {
  static const std::vector<Topic> topics = {
      topic("about", "About Duplia", "Duplia is a file synchronizer for two replicas of a directory tree.\n"),
      topic("", "Preface", ""),
      topic("people", "People", ""),
      topic("lists", "Mailing Lists and Bug Reporting", ""),
      topic("status", "Development Status", ""),
      topic("copying", "Copying", ""),
      topic("ack", "Acknowledgements", ""),
      topic("install", "Installation", ""),
      topic("tutorial", "Tutorial", ""),
      topic("basics", "Basic Concepts", ""),
      topic("failures", "Invariants", ""),
      topic("", "Reference Guide", ""),
      topic("running", "Running Duplia", ""),
      topic("ssh", "Installing Ssh", ""),
      topic("news", "Changes in Version 2.17.1", ""),
      topic("", "Junk", ""),
  };
  return topics;
}

}  // namespace Strings
