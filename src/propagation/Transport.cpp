// The propagation driver: one item at a time through the item gate, with its log lines.
#include "propagation/Transport.h"

#include <algorithm>
#include <ctime>
#include <stdexcept>
#include <variant>

#include "archive/Abort.h"
#include "archive/UpdateMaintenance.h"
#include "propagation/Copy.h"
#include "fs/Osx.h"
#include "paths/Path.h"
#include "propagation/Files.h"
#include "remote/Lwt_util.h"
#include "remote/Workers.h"
#include "startup/Globals.h"
#include "startup/ProjectInfo.h"
#include "startup/Trace.h"
#include "startup/Util.h"

namespace Transport {

// Registered by init and read again for each action, so a changed value takes effect while a run
// is going on.
Prefs::Pref<int> maxthreads;

namespace {

using Common::Direction;
using Common::ReplicaContent;
using Common::Root;
using Common::Status;
using Fileinfo::FileKind;

// Shared by copies, deletions, property changes and merges, each of which enters with weight 1, so
// they all count against the same limit.
Lwt_util::Throttle itemGate;
bool gateCreated = false;

const char* const monthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Raises only an ASCII lower-case first letter, independent of the locale; an empty name or any
// other first character stays as it is.
std::string capitalizedProgramName() {
  std::string name = ProjectInfo::programName;
  if (!name.empty() && name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 'a' + 'A');
  return name;
}

// The format must take its arguments in this order: name, hour, minute, second, day, month name,
// year. tm_year counts from 1900, so 100 prints as 2000. A month outside 0 to 11 falls back to the
// first entry instead of reading past the table.
std::string timeLine(const char* format, const struct tm& t) {
  int month = t.tm_mon >= 0 && t.tm_mon < 12 ? t.tm_mon : 0;
  return Util::format(format, capitalizedProgramName().c_str(), t.tm_hour, t.tm_min, t.tm_sec, t.tm_mday,
                      monthNames[month], t.tm_year + 1900);
}

struct tm localNow() {
  time_t now = time(nullptr);
  struct tm t {};
  if (!localtime_r(&now, &t)) throw Util::Fatal("Cannot read the local time");
  return t;
}

// Both sides must have their data untouched. Any other status on either side sends runAction on to
// a copy of the contents.
bool propsOnly(const ReplicaContent& from, const ReplicaContent& to) {
  auto unchangedData = [](Status s) { return s == Status::PropsChanged || s == Status::Unchanged; };
  return unchangedData(from.status) && unchangedData(to.status);
}

// The operation between its beginning and its end or failure in the log.
Lwt::Promise<void> logged(std::string longText, std::string shortText, std::function<Lwt::Promise<void>()> operation) {
  // The parameters are taken by value because this is a coroutine: they must live in its frame
  // while the operation is suspended, after the caller has returned.
  Trace::log(Util::format("[BGN] %s\n", longText.c_str()));
  try {
    // Made outside the awaiting expression: some compilers destroy temporaries there twice.
    Lwt::Promise<void> running = operation();
    co_await running;
  } catch (const Util::Transient& e) {
    Trace::log(Util::format("Failed: %s\n", e.text().c_str()));
    // Rethrown so that the returned promise fails as well; the log line alone would make the item
    // look finished to the caller.
    throw;
  } catch (const Util::Fatal& e) {
    Trace::log(Util::format("Failed: %s\n", e.text().c_str()));
    throw;
  }
  Trace::log(Util::format("[END] %s\n", shortText.c_str()));
}

// Which side of a Differ item an action copies from.
enum class From { Left, Right };

// std::get throws when the item holds a CannotSync, so propagateItem sorts those out before
// anything here is reached.
const Common::Differ& differOf(const Common::ReconItem& item) { return std::get<Common::Differ>(item.replicas); }
const ReplicaContent& source(const Common::ReconItem& item, From from) {
  return from == From::Left ? differOf(item).left : differOf(item).right;
}
const ReplicaContent& target(const Common::ReconItem& item, From from) {
  return from == From::Left ? differOf(item).right : differOf(item).left;
}

// One action from fromRoot to toRoot, once admitted. The operation keeps the item by its
// handle: it runs for as long as the copy takes, and a directory's record is large.
Lwt::Promise<void> runAction(Root fromRoot, Root toRoot, Common::ReconItemRef item, From side, Uutil::ItemId itemId) {
  // These references point into the item and serve only to choose the case and build the texts.
  // This function is no coroutine, so its locals are gone once logged has returned its promise.
  const Path::Path& path = item->path;
  const ReplicaContent& from = source(*item, side);
  const ReplicaContent& to = target(*item, side);
  const std::string& p = Path::toString(path);
  if (!Trace::sendLogMsgsToStderr) Trace::statusDetail(p);
  std::string fromText = Common::rootToString(fromRoot), toText = Common::rootToString(toRoot);
  std::string shortText, longText;
  std::function<Lwt::Promise<void>()> operation;
  // Tested first because an absent source has nothing to copy: the action is then a deletion on
  // the target side, which is why the text names toText.
  if (from.kind == FileKind::ABSENT) {
    shortText = "Deleting " + p;
    longText = shortText + "\n  from " + toText;
    // Looks the target up again through item. Naming to inside a [=] lambda would copy the whole
    // ReplicaContent into it, since capturing a reference by value copies what it refers to.
    operation = [=] { return Files::deletePath(fromRoot, item->path, toRoot, item->path, target(*item, side).update); };
  } else if (propsOnly(from, to)) {
    shortText = "Copying properties for " + p;
    longText = shortText + "\n  from " + fromText + "\n  to " + toText;
    operation = [=] {
      const ReplicaContent &src = source(*item, side), &dst = target(*item, side);
      return Files::setProperties(fromRoot, item->path, toRoot, item->path, src.props, dst.props, src.update,
                                  dst.update);
    };
  } else {
    // Stays a plain copy unless a file replaces a file. Only then does an old version exist on the
    // target, whose data and resource lengths go along in Copy::Update.
    Copy::TargetState state = Copy::Copy{};
    if (from.kind == FileKind::FILE && to.kind == FileKind::FILE) {
      shortText = "Updating file " + p;
      auto [data, resource] = targetLengths(from.update, to.update);
      state = Copy::Update{data, resource};
    } else {
      shortText = "Copying " + p;
    }
    longText = shortText + "\n  from " + fromText + "\n  to " + toText;
    operation = [=] {
      return Files::copySubtree(state, fromRoot, item->path, source(*item, side).update, toRoot, item->path,
                                target(*item, side).update, itemId);
    };
  }

  return logged(longText, shortText, operation);
}

Lwt::Promise<void> performAction(Root fromRoot, Root toRoot, Common::ReconItemRef item, From side,
                                 Uutil::ItemId itemId) {
  if (!gateCreated) throw std::logic_error("Transport: the item gate is created by init");
  // A limit below one would admit nothing and leave every item waiting for ever.
  Lwt_util::set_throttle_limit(itemGate, std::max(1, maxthreads.get()));
  // Captured by value, as the lambda may have to wait for admission until long after performAction
  // has returned.
  return Lwt_util::run_throttled(itemGate, 1, [=] {
    // An item admitted after it was aborted (the user stopped the run) does not begin.
    Abort::check(itemId);
    return runAction(fromRoot, toRoot, item, side, itemId);
  });
}

Lwt::Promise<void> mergeItem(Root root1, Root root2, Common::ReconItemRef item, Uutil::ItemId itemId,
                             MergeDisplay mergeDisplay) {
  const Common::Differ& d = differOf(*item);
  // Checked before the gate, so an item that is not a pair of files never takes a place in it.
  if (d.left.kind != FileKind::FILE || d.right.kind != FileKind::FILE)
    throw std::logic_error("Transport: a merge of something other than two files: " + Path::toString(item->path));
  return Lwt_util::run_throttled(itemGate, 1, [=] {
    std::string text = "Merging " + Path::toString(item->path);
    return logged(text, text, [=] {
      // Fetched anew from the captured handle; using d here would copy the whole record into the
      // lambda.
      const Common::Differ& both = differOf(*item);
      return Files::runMerge(root1, root2, item->path, itemId, both.left.update, both.right.update, mergeDisplay);
    });
  });
}

}  // namespace

// Must run before any item is propagated: it registers the preference and creates the gate that
// performAction insists on.
void init() {
  maxthreads = Prefs::createInt(
      "maxthreads", 20, "maximum number of simultaneous file transfers",
      "At most this many items are propagated at the same time (at least 1). A lower value keeps a slow "
      "network link from being shared by many transfers at once; a higher one helps with many small files.");
  // Sized with the value known at this point; performAction applies later changes, with the same
  // minimum of one.
  itemGate = Lwt_util::make_throttle(std::max(1, maxthreads.get()));
  gateCreated = true;
  // The blocking work of the items in progress shares the machine's processors.
  Workers::setLimitSource([] { return maxthreads.get(); });
}

// The blank lines before this text and after the one in finishLine set each run apart in the log.
std::string startLine(const struct tm& t) {
  return timeLine("\n\n%s started propagating changes at %02d:%02d:%02d on %02d %s %04d\n", t);
}

std::string finishLine(const struct tm& t) {
  return timeLine("%s finished propagating changes at %02d:%02d:%02d on %02d %s %04d\n\n\n", t);
}

void startPropagation() {
  // Comes before any item starts, because performAction consults Abort for each item it admits.
  Abort::reset();
  Trace::log(startLine(localNow()));
}

void finishPropagation() { Trace::log(finishLine(localNow())); }

std::pair<Uutil::FileSize, Uutil::FileSize> targetLengths(const Common::UpdateItem& fromUpdate,
                                                           const Common::UpdateItem& toUpdate) {
  // If the target's own data changed, its update record carries the current lengths. For a target
  // edited to 500 bytes, this returns 500 whatever the source's previous version was.
  if (const auto* change = std::get_if<Common::Change>(&toUpdate))
    if (const auto* file = std::get_if<Common::ContentFile>(&change->content))
      if (const auto* data = std::get_if<Common::DataUpdated>(&file->data))
        return {file->props.length, Osx::resourceLength(data->resource)};
  // Otherwise the target still has the contents both sides last agreed on, and the source's change
  // records those as its previous state. If the source grew from 300 to 400 bytes, the answer is
  // 300.
  if (const auto* change = std::get_if<Common::Change>(&fromUpdate))
    if (const auto* was = std::get_if<Common::WasPresent>(&change->previous.get()))
      if (was->kind == FileKind::FILE) return {was->props.length, Osx::resourceLength(was->resource)};
  throw std::logic_error("Transport.targetLengths: the target's lengths cannot be derived");
}

Lwt::Promise<void> propagateItem(Common::Root root1, Common::Root root2, Common::ReconItemRef item,
                                 Uutil::ItemId itemId, MergeDisplay mergeDisplay) {
  // Even a skipped item writes the log, which can fail (a full disk): that too is the
  // promise's failure, so that a driver starting many items at once starts them all.
  return Lwt::apply([&]() -> Lwt::Promise<void> {
    const std::string& p = Path::toString(item->path);
    // Must come before differOf, which would throw for this alternative. A skipped item counts as
    // done: the promise succeeds and the reason is only in the log.
    if (const auto* cannot = std::get_if<Common::CannotSync>(&item->replicas)) {
      Trace::log(Util::format("[ERROR] Skipping %s\n  %s\n", p.c_str(), cannot->message.c_str()));
      return Lwt::return_();
    }
    switch (differOf(*item).direction.get()) {
      case Direction::Conflict:
        Trace::log(Util::format("[CONFLICT] Skipping %s\n", p.c_str()));
        return Lwt::return_();
      case Direction::Merge:
        return mergeItem(std::move(root1), std::move(root2), std::move(item), itemId, std::move(mergeDisplay));
      case Direction::Replica1ToReplica2:
        return performAction(std::move(root1), std::move(root2), std::move(item), From::Left, itemId);
      case Direction::Replica2ToReplica1:
        // The roots are swapped together with the side: From::Right makes right the source, and
        // right belongs to root2. Changing one without the other would pair a root with the wrong
        // replica's record.
        return performAction(std::move(root2), std::move(root1), std::move(item), From::Right, itemId);
    }
    // Reached only by a value outside the enumeration. Without a default case, a compiler that
    // checks switches can point out a Direction not handled above.
    throw std::logic_error("Transport.propagateItem: unknown direction");
  });
}

Lwt::Promise<void> propagateItemOfRun(Common::ReconItemRef item, Uutil::ItemId itemId, MergeDisplay mergeDisplay) {
  // The order of the pair matters: the first root goes with the left side of each item, the second
  // with the right.
  auto [root1, root2] = Globals::roots();
  return propagateItem(std::move(root1), std::move(root2), std::move(item), itemId, std::move(mergeDisplay));
}

}  // namespace Transport
