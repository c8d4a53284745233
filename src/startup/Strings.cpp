/*
 * Builds the program's manual on first request and hands it out as a fixed, ordered list of
 * topics. The long texts are constants compiled into the program, so nothing has to be found or
 * read from disk to show them. docs() pairs each text with a name and a title, and topic() turns
 * the three into a record whose text already carries its heading. Callers share one list through a
 * const reference, so the order and wording set here hold for the whole run. The texts quote
 * versions, defaults and one another by hand; no code here checks that they agree.
 */
#include "startup/Strings.h"

#include <string_view>

// The manual. Each topic is one raw string, laid out for an 80-column terminal
// (lines of at most 78 characters), because -doc prints it unchanged.

namespace Strings {

namespace {

// Each raw string below opens with a line break so that its first line lines up
// with the rest in the source; that break is not part of the text.
Topic topic(const std::string& name, const std::string& title, std::string_view body) {
  // The empty test has to come first, because front() on an empty view is undefined. Exactly one
  // break is removed: a body that opened with two would keep the second as a blank line under the
  // heading. A body that starts directly with text, such as the one-line literal passed for the
  // last entry in docs(), goes through whole. remove_prefix only moves the start of the view, so
  // the constant behind it is not touched. The view is made from a plain pointer by looking for
  // the terminating zero, so the argument must not be null.
  if (!body.empty() && body.front() == '\n') body.remove_prefix(1);
  // The title is used twice, as a field of its own and as the first line of the text, so changing
  // it in docs() changes both. The two line breaks end the heading and leave one blank line: for
  // copyingText the result starts "Copying", an empty line, then "Duplia is free software." The
  // view is converted to std::string explicitly because it does not convert by itself for the
  // concatenation. The record then owns its characters and no longer depends on the view. No break
  // is added at the end, so a body has to bring its own.
  return Topic{name, title, title + "\n\n" + std::string(body)};
}

// The word doc in the delimiter is needed: runningText contains "(...)" with the quote right after
// the bracket, which would end a raw string written without a delimiter word. With it, a text can
// hold quotes, backslashes and brackets as they are, and only the full closing sequence ends it.
// In this text, "topics" and "all" are offered next to real topic names but are not entries in
// docs(), so no new topic should take either name. The version in the first sentence is typed in,
// not taken from ProjectInfo, and has to be changed along with it.
const char* const aboutText = R"doc(
This is the manual of Duplia, version 2.17.1.

Duplia is a file synchronizer. It keeps two copies of a directory tree,
called replicas, up to date with each other. The two replicas may sit on
the same machine (for instance a laptop disk and a USB stick) or on two
machines connected by a network. You change each replica as you like, in
any order and while the other one is out of reach; when you run Duplia, it
finds what changed on each side since the last run and carries those
changes over to the other side.

When the same file was changed in both replicas in different ways, Duplia
does not guess: it shows you the conflict and lets you choose which version
wins, skip the file for now, or hand both versions to a merge program of
your choice. Nothing is propagated before you have seen the list of
changes, unless you ask for batch mode.

Duplia is built to be safe. A run that is interrupted, by a crash, a full
disk or a lost network connection, leaves both replicas and Duplia's own
records in a state from which the next run carries on sensibly; the topic
"failures" explains what exactly is guaranteed.

A remote replica is reached through a second copy of Duplia started on the
other machine, usually over ssh. The two copies talk over one connection,
send only the differences of large files that changed in part, and can
join a Unix machine with a Windows machine.

Where to go from here:

   duplia -doc tutorial   a first synchronization, step by step
   duplia -doc basics     the ideas behind the program
   duplia -doc running    command line, profiles and preferences
   duplia -doc ssh        setting up remote replicas
   duplia -doc topics     the list of all topics
   duplia -doc all        the whole manual
   duplia -help           the list of options
)doc";

// Describes the manual by position, so it is right only for the order used in docs(): people,
// lists, status, copying and install match the first sentence one by one, then come tutorial,
// basics and failures, and the reference part closes the manual. Moving one of these entries means
// rewording this text. The acknowledgements stand between copying and install without being
// mentioned here. The pager example uses "running" because that text is more than 200 lines long
// and would scroll off an ordinary terminal.
const char* const prefaceText = R"doc(
The first topics of this manual are about the program itself: who made
it, how to report problems, its status, the terms under which you may use
it, and how to install it. Then comes a tutorial that walks through a
first synchronization, followed by the basic concepts and the guarantees
the program keeps when something goes wrong. The reference guide at the
end describes the command line, profiles, preferences and remote replicas
in detail.

Every topic can be printed on its own with "duplia -doc NAME"; the names
are listed by "duplia -doc topics". Long topics read best through a pager,
for example "duplia -doc running | less".
)doc";

// Speaks of roles and parts of the program instead of individuals, so a change in the team leaves
// it correct. The parts it lists are the ones the other topics explain: scanning, archives,
// reconciling and propagation in basicsText, the connection between two machines in sshText. The
// issue tracker is described but its address is not given, here or in the other topics that send
// readers to it, so moving the tracker needs no edit in the manual.
const char* const peopleText = R"doc(
Duplia was designed and written by the founding engineers of the Duplia
project, a small team that shares the work on every part of the program:
the scanner and its archives, the reconciler, the file transfer and
propagation code, the network protocol and the text interface.

The project's issue tracker shows who is working on what, and is the place
to meet the people behind the program. Contributions are welcome there as
well: patches, tests, reports of platforms where Duplia misbehaves, and
corrections to this manual.
)doc";

// The topic keeps the name "lists" although its answer is that there are none, and statusText
// sends readers here by that name. The report asks for the version of every copy because one run
// can mix them: installText says that only the release series, 2.17, has to match, so client and
// server may differ in the last number. The shell form 2>debug.txt captures standard error alone,
// which is enough because the text says the traces go there; the ordinary dialogue stays on the
// terminal. The log file name given here must agree with the default of "logfile" in runningText.
const char* const listsText = R"doc(
The Duplia project has no mailing lists. Questions, problem reports and
suggestions all go to the project's issue tracker, next to the source
code.

A useful problem report contains:

 - the version, as printed by "duplia -version", of every copy involved
   (the client and, for a remote replica, the server);
 - the operating systems of the machines involved and the kind of file
   systems the replicas live on;
 - the command line you used and, if a profile was involved, its
   contents (remove anything private);
 - what you expected and what happened instead, including the exact
   messages Duplia printed;
 - the relevant part of the log file, by default duplia.log in your home
   directory;
 - if you can reproduce the problem, the output of the same run with
   "-debug all" added to the command line (this output can be long; it
   goes to standard error, so "2>debug.txt" captures it).

Please never attach the contents of your replicas or archives unless
someone working on the problem asks for them: they may hold private
data. A small test case, two tiny directories that show the problem,
is worth much more than a large one.

If you find a security problem, for example a way in which a remote party
could read or change files it should not reach, say so in the title of the
issue and keep the details short until someone from the project has
answered.
)doc";

// Two statements here are repeated elsewhere and have to change together with their copies. The
// version number also stands in aboutText, installText, sshText and the title of the news topic.
// The remark that "-ui graphic" starts the text interface is also made in newsText. The advice
// about Windows hosts fits what basicsText and failuresText say of them: the fast check is off by
// default there, and replacing a file takes two moves instead of one rename.
const char* const statusText = R"doc(
This manual describes Duplia version 2.17.1.

Duplia is under active development. This manual describes the behaviour
the program is built to have; some features may still be incomplete, and
details may change between versions. Behaviour on Windows and Mac OS X
hosts, and with the file information specific to them, deserves extra
care until you have checked it on your own setup.

Only the text user interface exists. The option "-ui graphic" is accepted
for compatibility with old scripts and also starts the text interface.

As with any synchronizer, keep backups of data you care about, and try a
new setup on copies first. If something goes wrong or a message is
unclear, please report it through the project's issue tracker (see
"duplia -doc lists").
)doc";

// States no terms of its own but points to those published with the source code, so a change of
// terms needs no edit here. Whatever is added should keep to that: a summary of the terms in this
// text would be a second statement that could drift away from the first. The last sentence extends
// the same terms to the manual, which covers all the texts in this list.
const char* const copyingText = R"doc(
Duplia is free software. It is distributed under the terms its authors
publish with the source code: read them there before you copy,
modify or redistribute the program.

This manual is part of Duplia and is distributed under the same terms.
)doc";

// Each idea credited here is one the program is described as using, so the text follows the
// design. Comparing a replica with its last recorded state is the update detection of basicsText,
// sending only changed parts is the transfer method described there for older versions of at least
// 700 bytes, and atomic renames carry the guarantees in failuresText. The fingerprint method is
// named both here and under "Archives" in basicsText; if it were replaced, both places would have
// to say so.
const char* const ackText = R"doc(
Duplia stands on a long line of work on file synchronization and on
keeping data safe across machines: on the idea of comparing each replica
with a record of its last synchronized state rather than with the other
replica, on rolling checksums for sending only the changed parts of a
file, and on atomic renames for making changes that survive crashes. The
founding engineers of the Duplia project thank everyone whose published
work made those ideas common knowledge.

Content fingerprints are MD5 digests as described in RFC 1321.

Thanks also go to everyone who tries Duplia and takes the time to report
problems through the project's issue tracker.
)doc";

// The expected output "duplia version 2.17.1" is typed out; it matches programName and
// programVersion in ProjectInfo but does not follow them, and sshText shows the same line again.
// The series 2.17 further down corresponds to programMajorVersion in the same way. A version
// change therefore means editing this text twice: once for the full number and once, if the series
// moves, for the short one. The packages are given in two groups because the second is needed for
// the test suite alone. The test build has its own directory, build-test/, so it does not replace
// the release program in build/.
const char* const installText = R"doc(
Duplia is built from source. You need a C++20 compiler and a few tools and
libraries; on systems that install software with apt, these packages hold
them:

   g++ cmake ninja-build libssl-dev

and, only if you want to run the test suite:

   libgtest-dev libgmock-dev

In the top directory of the source tree, type

   make

This configures a release build in the directory build/ and compiles the
program; the result is the single executable

   build/duplia

Copy it to a directory in your PATH, for instance

   install -m 755 build/duplia /usr/local/bin/duplia

and check the installation with "duplia -version", which should print
"duplia version 2.17.1".

Other targets of the Makefile:

   make test    builds a separate debug version with extra run-time
                checks (in build-test/) and runs the whole test suite
   make bench   builds and runs the performance benchmarks
   make clean   removes the build directories

Remote machines. Duplia reaches a remote replica by starting a copy of the
same program on the remote machine (see "duplia -doc ssh"). That machine
needs its own Duplia executable, preferably built from the same version.
When the two copies connect they check that they belong to the same
release series (2.17) and refuse to work together otherwise. The remote
executable must be found by
a non-interactive remote shell, which often has a shorter PATH than a
login shell; if it is installed elsewhere, name it with the servercmd
preference.

Duplia keeps its own files (archives, lock files, profiles) in the
directory .duplia in your home directory, or in the directory named by
the environment variable DUPLIA. The directory is created on the first
run; nothing else needs to be set up.
)doc";

const char* const tutorialText = R"doc(
This tutorial synchronizes two directories on one machine, shows the
screen at each step and then moves on to batch mode, profiles and a
replica on another machine. Try it on the small example below before you
point Duplia at real data.

1. Two replicas
---------------

Make two directories and put different things in each:

   $ mkdir -p ~/tut/left ~/tut/right
   $ echo "first notes" > ~/tut/left/notes.txt
   $ mkdir ~/tut/left/photos
   $ echo "a cat" > ~/tut/left/photos/cat.jpg
   $ echo "buy milk" > ~/tut/right/todo.txt

The two directories are the roots of the two replicas. Start Duplia with
them:

   $ duplia ~/tut/left ~/tut/right

2. The first run
----------------

Duplia first prints "Contacting server..." (for local roots this takes no
time) and "Looking for changes". Since it has never seen these roots
before, it has no record of their last synchronized state and says so
with a warning that begins "No archive files were found for these roots"
and ends with "Press return to continue." Press return. On a first run,
files that exist on one side only are simply copied to the other side,
and files that exist on both sides with different contents are conflicts.

Duplia now shows the changes it found, one per line, and asks about each
of them in turn:

   left           right
   file     ---->            notes.txt  [f]

The header names the two replicas (here by the part of their paths that
differs). Each line shows what happened on the left, an arrow, what
happened on the right, and the path relative to the roots. Here notes.txt
exists on the left only; the arrow "---->" says that Duplia proposes to
copy it from left to right. The text in brackets is the default answer,
"f" for "follow Duplia's recommendation". Press return (or f, or the space
bar) to accept it, and the next change appears:

   dir      ---->            photos  [f]
            <---- file       todo.txt  [f]

The directory photos, with everything inside it, will be copied from left
to right, and todo.txt from right to left. The status words are
"file", "dir" and "link" on a first run; later runs say "new file",
"changed", "deleted", "props" (only permissions or other properties
changed) and so on.

Type "?" at any of these questions to see every command. The most useful
ones:

   <ret>, f    follow the recommendation (if there is one)
   >  or .     propagate from left to right
   <  or ,     propagate from right to left
   /           skip this path for now (leave both sides as they are)
   x           show details: sizes and modification times on both sides
   d           show the differences between the two versions of a file
   m           merge the two versions with an external program
   p  or b     go back to the previous item
   l           list all changes from here on
   g           stop asking and propagate everything as chosen so far
   I, E, N     ignore this path, this extension, or this name for good
   q           quit without changing anything

When you change a direction yourself, the arrow is drawn with double
lines ("====>", "<====") so that you can see which choices are yours.

After the last change Duplia asks

   Proceed with propagating updates? []

Type "y" to carry out the changes, "n" to go through the list again
(your choices are kept), or "q" to quit without changing anything. After
"y" Duplia copies the files, showing a progress line with the percentage
done and an estimate of the remaining time, saves its records of both
replicas ("Saving synchronizer state") and ends with a summary:

   Synchronization complete  (3 items transferred, 0 skipped, 0 failures)

Both directories now hold notes.txt, photos/cat.jpg and todo.txt. The
same summary, and a line for every action, has been appended to the log
file duplia.log in your home directory.

Run the same command again: Duplia finds nothing to do and says

   Nothing to do: replicas have not changed since last sync.

3. Changes and a conflict
-------------------------

Now change things on both sides:

   $ echo "more notes" >> ~/tut/left/notes.txt
   $ echo "other notes" > ~/tut/right/notes.txt
   $ echo "a plan" > ~/tut/left/plan.txt
   $ rm ~/tut/right/todo.txt
   $ duplia ~/tut/left ~/tut/right

Duplia now compares each replica with its record of the last run, so it
knows which side changed what:

   left           right
   changed  <-?-> changed    notes.txt  []
   new file ---->            plan.txt  [f]
            <---- deleted    todo.txt  [f]

The deletion of todo.txt on the right will be carried out on the left,
and plan.txt will be copied to the right. notes.txt was changed on both
sides: that is a conflict, shown by the arrow "<-?->" and by the empty
brackets, which mean that there is no default. Pressing return only
repeats the question. Look at the two versions with "d" (the differences
are shown through the program named by the environment variable PAGER,
if it is set) or with "x", then decide: ">" to keep the left version,
"<" to keep the right one, "/" to leave the conflict for later. After
">" the line is redrawn as

   changed  ====> changed    notes.txt

A skipped conflict stays where it is; Duplia shows it again at the next
run until you resolve it. When some items were skipped, the summary
lists them and the program ends with exit code 1 instead of 0.

4. Batch mode
-------------

For unattended runs, from a script or a scheduler, add -batch:

   $ duplia ~/tut/left ~/tut/right -batch

Batch mode asks no questions: every change with a recommendation is
propagated, and every conflict is skipped and reported in the summary.
The exit code tells the caller what happened: 0 when everything was
synchronized, 1 when something was skipped, 2 when something failed, 3
when the run was stopped by a fatal error (see "duplia -doc running").
As a safety measure, a batch run stops with "Aborting..." and exit code
3 when one of the replicas was emptied completely, since carrying that
over would delete everything on the other side.

5. A profile
------------

Typing both roots each time is tedious. Duplia reads its settings from
profiles: text files in the directory ~/.duplia. Create ~/.duplia/tut.prf
with this content:

   # The tutorial replicas
   root = /home/you/tut/left
   root = /home/you/tut/right
   ignore = Name *.tmp
   ignore = Name *~

(write your own home directory instead of /home/you). Now

   $ duplia tut

synchronizes the two roots and leaves out every file whose name ends in
.tmp or ~. Every option of the command line can be written in a profile
as "name = value", and options given on the command line are added to
those of the profile, so "duplia tut -batch" runs the same profile in
batch mode. Without a profile name, Duplia uses the profile "default"
(~/.duplia/default.prf).

One trap: roots given on the command line are added to the roots of the
profile, and a run needs exactly two. Either name a profile that holds
the roots, or give both roots on the command line with a profile that has
none.

6. A remote replica
-------------------

Suppose you have an account on a machine called fileserver that you can
reach with ssh, and Duplia is installed there too (see "duplia -doc
install"). Then

   $ duplia ~/tut/left ssh://fileserver/tut

synchronizes your local directory with the directory tut in your home
directory on fileserver. Duplia starts "duplia -server" on fileserver
through ssh and talks to it over that connection. The header of the list
now reads "local" and "fileserver", and the commands ">" and "<" are
described as "propagate from local to fileserver" and back.

Other forms of the same root: ssh://you@fileserver/tut logs in as the user
"you", ssh://fileserver:2222/tut uses port 2222, and the form with two
slashes, ssh://fileserver//srv/data, names the absolute path /srv/data on
the server. If ssh asks for a password, it asks on your terminal; "duplia
-doc ssh" explains how to set up keys so that no password is needed.

Where to go from here: "duplia -doc basics" explains what Duplia does
behind the screen you have just seen, and "duplia -doc running" lists the
preferences you can set.
)doc";

// Defines the words the other topics rely on, such as root, archive, conflict and propagation, so
// a changed meaning here affects them all. The central point is what an archive decides: when a
// file exists on the left only, an archive that lists it means it was deleted on the right, and
// one that does not means it is new on the left. Numbers quoted here need care: the limit of 700
// bytes is inclusive, so an older version of exactly 700 bytes qualifies for a partial transfer
// and one of 699 does not. The default of 20 for "maxthreads" is repeated in runningText.
const char* const basicsText = R"doc(
This topic explains the ideas Duplia is built on and the words the rest
of the manual uses for them.

Replicas and roots
------------------

A replica is one of the two copies of the tree Duplia keeps in step. Its
root is the place where it starts: a directory on the local machine, or a
directory on another machine reached over the network. A run always has
exactly two roots; at most one of them may be remote. Roots are written as

   /home/you/docs              a local directory (relative paths such as
                               docs or . are taken from the current
                               directory)
   ssh://[user@]host[:port]/path
                               a directory on another machine, reached by
                               starting Duplia there through ssh
   rsh://[user@]host/path      the same through rsh
   socket://host:port/path     a directory served by a Duplia started by
                               hand in socket mode (see "duplia -doc ssh")

In the ssh and rsh forms, "path" is relative to your home directory on
the other machine, and a root without a path names that home directory;
a second slash makes the path absolute (ssh://host//srv/data names
/srv/data). In the socket form, relative paths start from the directory
in which the server was started. Protocol names are written in lower
case.

Duplia turns every root into a canonical form (an absolute path, with the
host name the remote side reports) before it uses it, so the same
directory named in two different ways counts as the same root.

Paths
-----

Inside a replica, a path names a file or directory relative to the root,
with "/" between the names on every kind of machine: notes.txt,
photos/cat.jpg. The root itself is the empty path, shown as "/". The
preference "path" limits a run to some paths of the replicas; the
preferences "ignore" and "ignorenot" leave paths out (see "duplia -doc
running").

A replica may hold files, directories and symbolic links. Links are copied
as links (their target text) unless the "follow" preference selects them,
in which case what they point to is synchronized instead.

Archives
--------

For every pair of roots, Duplia keeps on each machine an archive: a record
of the state of that replica at the end of the last successful run, with
the name, kind, properties and a fingerprint (an MD5 digest) of the
contents of every file. The archives live in Duplia's own directory,
which is .duplia in your home directory, or the directory named by the
environment variable DUPLIA when it is set. Profiles and lock files live
there too.

An archive file is named "ar" followed by a hexadecimal number computed
from the canonical names of both roots, including the host names. So the
same pair of roots always finds the same archives, and different pairs
never share one. A consequence: if a machine's host name changes, Duplia
no longer finds its archives and starts again as on a first run (which is
safe, but slower and may show conflicts for files that differ). The
environment variable DUPLIALOCALHOSTNAME overrides the host name Duplia
uses; the "rootalias" preference maps one root name to another (see
"duplia -doc running").

After a successful run both archives describe the same state, and Duplia
checks that they are identical. You should never need to edit or delete
them; if you do delete them, delete them on both machines.

Update detection
----------------

A run starts by comparing each replica with its own archive, on the
machine where the replica lives; both replicas are scanned at the same
time. Any path whose contents, kind or properties differ from the archive
has been updated in that replica since the last run. Duplia never compares
a replica with the other replica's files directly: the archive is what
tells a new file from a deleted one, and a change on this side from a
change on that side.

Reading every file would be slow, so by default Duplia uses a fast check
on Unix machines: a file whose inode number, modification time and size
are the same as recorded in the archive is taken to be unchanged without
being read. Only files that fail this test are read and fingerprinted; a
file whose time changed but whose contents did not is then recorded
again, so that the next run trusts it. On Windows machines, where there
are no inode numbers, the fast check is off unless you set the preference
"fastcheck" to true; it then relies on creation times, which can miss a
change that keeps the times and the size. Such a missed change is never
overwritten, though: before anything is written, the target is checked
again in full (see "duplia -doc failures").

Directories marked with the "immutable" preference are assumed to hold
files that never change once created, and are not examined again.

Reconciliation
--------------

Next, Duplia puts the changes of both replicas together, path by path:

 - a path changed in one replica only is propagated from that replica to
   the other (a new file is copied, a changed one updated, a deleted one
   deleted); the arrow shows the direction;
 - a path changed in both replicas in the same way (the same new
   contents, or deleted on both sides) needs no work: Duplia just records
   it in both archives;
 - a path changed in both replicas in different ways is a conflict, shown
   with the arrow "<-?->". This includes a file changed on one side and
   deleted on the other, and a directory deleted on one side while
   something inside it changed on the other.

Conflicts are never decided silently. You choose a direction in the text
interface, or skip the path, or merge the two versions (preferences
"merge" and "mergebatch"). The preference "prefer" decides conflicts in
favour of one root, or of the newer or older file; "force" goes further
and propagates everything from one root, turning Duplia into a mirroring
tool. Use both with care.

If a path could not be examined, for example because a directory was
unreadable, it is shown as an error line and left alone.

Propagation
-----------

When you accept the proposals, Duplia carries them out: first every
change that is not a deletion, then the deletions. Up to "maxthreads"
items (20 by default) are handled at the same time, which matters mostly
over a network. Each item either succeeds or fails on its own; a failure
is reported with "Failed [path]: reason" and the other items go on.

Files are copied in several ways, whichever is cheapest: between two
local replicas by a plain copy; between machines, by copying a file that
already exists with the same contents in the target replica, or by
sending the whole file, or, when the target holds an older version of at
least 700 bytes, by sending only the parts that changed. Every copy is
written under a temporary name, checked against the fingerprint it
should have, and only then renamed into place.

Properties: the permission bits selected by "perms" are always
synchronized; modification times only with "times", owners and groups
only with "owner" and "group".

When all items are done, both archives are written and committed
together, and the run ends with a summary line in the log file. Items you
skipped, and items that failed, are not recorded as synchronized: the
next run shows them again.
)doc";

// The topic is called "failures" but its title in docs() is "Invariants", and these are promises
// that work on propagation, archives or locking has to keep. The order of steps is the substance
// of several of them. For a two-step replacement the commit log is written before the first move
// and removed after the second, so a stop in between, when the real name may hold no file at all,
// leaves the log as evidence. Archives are renamed after both are written and their checksums
// agree; renaming either one earlier could leave the two machines with records of different runs.
const char* const failuresText = R"doc(
A synchronizer is only useful if it can be trusted when things go wrong.
This topic lists what Duplia guarantees when a run is interrupted or an
operation fails, and what you may have to do afterwards.

Quitting before propagation changes nothing. Until you answer "y" to
"Proceed with propagating updates?" (or "g", or batch mode), Duplia has
only read the replicas; quitting with "q" or the interrupt key leaves the
replicas as they were.

New versions appear in one step. A file is never written in place. Each
new or changed file, link or directory tree is first built next to its
target under a temporary name of the form ".#name....duplia.tmp", checked
against the fingerprint it should have, and renamed to its real name
only when it is complete. A crash in the middle leaves at most such a
temporary file behind. Duplia never shows temporary files as changes,
and removes the leftovers of earlier runs of the same pair of roots when
it next scans the directory that holds them; one it cannot remove is
named in a warning, for you to delete, and the rest of the directory is
synchronized as usual. For a name close to the longest the file system
allows, the name part of the temporary is shortened.

Two-step replacements are announced first. On Unix a file replaced by a
file is a single rename, which the operating system carries out
atomically. Where that is not possible (a directory replaced by a file
or the other way round, or any replacement on Windows), the old version
is first moved aside to a temporary name and the new one moved into
place. Before the first of these two moves, Duplia writes a commit log,
the file DANGER.README in your home directory, naming the three files
involved, and it deletes the log right after the second move. When the
first move fails (the old version cannot be moved: immutable, busy,
read-only), nothing has changed: the log is deleted at once and only
that item fails. If the run stops between the two moves, the log stays,
and every later run stops at once with the message

   Warning: the previous run of duplia terminated in a dangerous state.
               Please consult the file ..., delete it, and try again.

Read the file, check that the files it names are as they should be (the
old version may still be under its temporary name), and delete
DANGER.README yourself. Duplia never deletes a commit log it did not just
write.

A destination that changed during the run is never overwritten. Between
the scan and the moment an item is propagated, you or another program may
change the target file. Just before Duplia replaces or deletes anything,
it checks the target again in full, without the fast check, against what
the scan saw. If it differs, the item fails with a message and nothing is
written; the next run sees the new change and treats it like any other.
In the same way, a source file that changes while it is being copied is
detected afterwards, and that transfer is aborted.

The archives of both replicas are committed together. During a run the
archives change only in memory, and only for items that succeeded. At
the end, each machine writes its new archive to a scratch file; only
when both are written and their checksums agree are they renamed to the
new archive on both machines and installed. If the run stops before that
point, both old archives stay in force; if it stops after it, the next
run finds the new archives on all machines and installs them. A new
archive found on only one machine is discarded, with a warning. Either
way, both machines use archives of the same run.

Interrupted runs cost little. If a run stops after some files were
copied but before the archives were committed, the next run sees those
files as changed in the same way on both sides, records them, and moves
on; no conflict arises from work that was already done.

An archive missing on one machine stops the run. If one machine has an
archive for the pair of roots and the other has none, Duplia cannot tell
which state is right and refuses to go on; the message names the archive
files to delete so that the next run starts from scratch. Starting from
scratch is always safe: without archives, files that differ become
conflicts and nothing is deleted.

Two runs do not mix their archives. While Duplia recovers or commits the
archives of a pair of roots, it holds a lock file beside them. A second
run that finds them locked stops with a message naming the lock files.
If no other Duplia is running (the lock was left by a crash), delete the
files it names, or run once with -ignorelocks on the command line.

Emptied replicas raise a warning. When one replica, or a path given with
"path", was emptied or deleted completely while the other side still has
files, propagating would delete everything on the other side too. Duplia
warns and asks whether to go on; in batch mode it stops with "Aborting..."
and exit code 3 before changing anything. This protects against an
unmounted disk or a mistyped root.

Old versions can be kept. With the backup preferences (backup, backupnot,
backuplocation, backupdir, maxbackups), every file that Duplia is about to
overwrite or delete is first moved to a backup name, keeping the last
"maxbackups" versions. See "duplia -doc running".

Failures are kept apart. An error that concerns one path (a file that
cannot be read, a full disk, a changed target) fails that item only: it
is reported, not recorded as synchronized, and the other items go on; the
run ends with exit code 2. An error after which nothing sensible can be
done (a lost connection, a damaged archive, a commit log that could not be
written) stops the run with exit code 3, relying on the guarantees above.
)doc";

// Introduces the entries that come right after it in docs(): running, ssh and news, in the same
// order as they are listed here. A topic added to that part of the manual needs a line in this
// list as well, and a renamed one needs its first column changed, since the reader types that word
// after -doc. The summaries stay short because the details are in the topics themselves, and the
// options are left to "duplia -help" so that there is no second list to maintain here.
const char* const referenceText = R"doc(
The following topics describe the program in detail:

   running   the command line, profiles, preferences, ignore patterns,
             backups, merging and exit codes
   ssh       remote replicas: ssh keys, the server command, socket mode
   news      what this version contains

The option list printed by "duplia -help" gives a one-line summary of
every preference; "duplia -version" prints the version.
)doc";

const char* const runningText = R"doc(
Command line
------------

Duplia is started in one of these forms:

   duplia [options]
   duplia root1 root2 [options]
   duplia profilename [options]
   duplia profilename root1 root2 [options]

With two roots, those two replicas are synchronized. With a profile name,
the settings, usually including the roots, come from that profile. With
neither, the profile "default" is used. Roots are written as described in
"duplia -doc basics": a local path, or ssh://[user@]host[:port]/path,
rsh://[user@]host/path or socket://host:port/path.

Every preference is also an option: "-name value" or "-name=value" for
preferences with a value, "-name" alone for a true/false preference (which
then becomes true; write "-name=false" to switch one off). An option
given on the command line overrides the same setting in the profile,
except for list preferences (root, path, ignore and the like), where the
command-line values are added to those of the profile.

A few options do something else than synchronize:

   -version        print the version and exit
   -help           print the list of options and exit
   -doc TOPIC      print a topic of this manual ("-doc topics" lists them,
                   "-doc all" prints everything)
   -server         act as the remote half of a run on standard input and
                   output (started for you by ssh; see "duplia -doc ssh")
   -socket PORT    act as a server listening on a TCP port
   -testserver     connect to both roots, then exit at once (a quick way
                   to test a remote setup)

Profiles
--------

A profile is a text file in Duplia's directory (~/.duplia, or the
directory named by the environment variable DUPLIA). "duplia work" reads
the file "work" there if it exists, otherwise "work.prf". Each line is one
of:

   name = value        sets the preference "name"
   # text              a comment
   include other       reads the profile "other" at this point

Blank lines are ignored; spaces around the name and the value do not
matter. Preferences that hold lists (root, path, ignore, ...) may appear
on several lines, one value per line. An example:

   # Documents, between this laptop and the file server
   root = /home/you/docs
   root = ssh://fileserver/docs
   ignore = Name *.o
   ignore = Name .*.swp
   ignore = Path build
   backup = Name *
   maxbackups = 3
   times = true

When you ask Duplia to ignore something from the text interface (keys I,
E and N), it appends the new "ignore" line to the profile of the run, or
to the profile named by "addprefsto". The first time Duplia runs without
a profile name, it creates the profile "default", holding a single
comment line. A profile named on the command line must exist.

A profile and the command line together must give exactly two roots.
With none at all, Duplia prints a short usage text and exits.

Ignoring paths
--------------

The preference "ignore" takes patterns of three kinds:

   Name GLOB    matches any path whose last name matches GLOB:
                "Name *.o" matches a.o, src/a.o and src/lib/a.o
   Path GLOB    matches the whole path, relative to the root:
                "Path src/*.o" matches src/a.o but not src/lib/a.o;
                a Path pattern may not start with "/"
   Regex RE     matches the whole path with a regular expression:
                "Regex .*/cache/.*"

In a glob, "*" matches any sequence of characters except "/", "?" any one
character except "/", "[abc]" one of a set (with ranges such as [a-z] and
"!" or "^" to complement), "{x,y,z}" any of the alternatives, and "\"
takes the next character literally. A "*", "?" or set never matches a dot
at the start of a name: "Name *" does not match .profile, "Name .*" does.
Regular expressions use "|", "*", "+", "?", "{m,n}", "(...)", "." and
bracket sets, and always match the whole path.

An ignored path is not scanned and not synchronized on either side; if it
is a directory, nothing below it is. "ignorenot" takes the same patterns
and makes exceptions to "ignore":

   ignore = Name .*
   ignorenot = Name .profile

The keyword is written exactly as shown, with a capital letter and one
space after it; a malformed pattern stops the run with a message naming
it. Other preferences take patterns of the same kinds: backup, follow,
immutable, merge, sortfirst and others below.

Main preferences
----------------

"duplia -help" lists every option with a one-line description. The ones
you are most likely to need:

 What to synchronize
   root = ROOT         one of the two roots; give it twice
   path = PATH         synchronize only this path (repeatable); a path
                       ending in "/*" stands for every entry of that
                       directory in the first local root
   ignore = PATTERN    leave paths out (see above); ignorenot makes
                       exceptions
   follow = PATTERN    follow symbolic links at these paths instead of
                       copying the links themselves
   immutable = PATTERN directories whose files never change once created
                       (not re-examined); immutablenot makes exceptions

 How to decide
   batch               ask nothing: propagate every non-conflicting
                       change, skip every conflict
   auto                accept the non-conflicting changes without asking,
                       but still ask about conflicts
   prefer = ROOT       decide conflicts in favour of ROOT (written exactly
                       as in the root preference), or of the "newer" or
                       "older" file
   force = ROOT        propagate every difference from ROOT (or from the
                       "newer" or "older" file), conflicts or not; makes
                       Duplia a one-way mirror. newer and older need times
   repeat = N          synchronize again every N seconds, in batch mode,
                       until interrupted
   retry = N           run the whole synchronization up to N more times
                       while some items fail

 What to carry over
   perms = N           the permission bits that are synchronized, as a
                       decimal integer: the default 1023 (octal 1777)
                       covers all bits but set-user-id and set-group-id,
                       -1 covers all, 0 none. With a Windows machine in
                       the run only the write bit is synchronized
   times               synchronize modification times (off by default)
   owner, group        synchronize the owner or group (off by default;
                       mapped by name unless numericids is set)
   ignorecase = VALUE  true, false or default: whether names that differ
                       only in letter case are the same file. default
                       means yes when a Windows or Mac OS X machine takes
                       part

 How to scan and copy
   fastcheck = VALUE   true, false or default (on for Unix replicas only):
                       trust unchanged inode, time and size (see "duplia
                       -doc basics")
   maxthreads = N      how many items are propagated at once (default 20;
                       1 keeps a slow link free for other uses)
   rsync               send only the changed parts of large files between
                       machines (on by default)
   xferbycopying       copy a file that already exists with the same
                       contents in the target replica instead of sending
                       it over the network (on by default)

 Display and logging
   silent              print nothing but errors (implies batch)
   terse               leave out the status messages
   log                 record actions in the log file (on by default)
   logfile = FILE      the log file (default duplia.log in the home
                       directory)
   sortbysize, sortnewfirst, sortfirst = PATTERN, sortlast = PATTERN
                       the order in which changes are listed
   debug = NAME        print internal traces of one part of the program
                       ("all" for every part); for problem reports
   dumbtty             do not switch the terminal to single-key input;
                       every answer is then a line ended by return

 Archives
   rootalias = A -> B  compute archive names as if the root named A were
                       named B (for example after a host was renamed);
                       "showarchive" prints the names to use
   ignorelocks         ignore lock files left by a crashed run (meant
                       for the command line, never for a profile; see
                       "duplia -doc failures")

 Remote replicas (see "duplia -doc ssh")
   sshcmd, sshargs, servercmd, addversionno, killserver, contactquietly

Backups
-------

Duplia can keep the old version of every file it overwrites or deletes.
"backup" selects the paths with patterns ("backup = Name *" for all of
them), "backupnot" makes exceptions, and "maxbackups" (default 2) says
how many old versions of each file are kept. "backuplocation" says where:

   central   (the default) in one directory per machine, at the same
             relative path as in the replica: the directory named by
             "backupdir", or by the environment variable DUPLIABACKUPDIR,
             otherwise ~/.duplia/backup
   local     next to the file, inside the replica

Backup names are built from "backupprefix" (default ".bak.$VERSION.") and
"backupsuffix" (default empty), where $VERSION becomes the version number
in three digits, 001 being the most recent. So with the local location
the last two versions of docs/a.txt are docs/.bak.001.a.txt and
docs/.bak.002.a.txt. Backups inside a replica are never synchronized
themselves. The old preference "backups = true" means the same as
"backup = Name *" with "backuplocation = local".

"backupcurrent" keeps, for the paths it selects, a copy of the version
recorded in the archive, so that a merge program can be given the common
ancestor of two conflicting versions (CURRENTARCH below).

Merging
-------

For conflicting files, an external merge program can do the work. The
preference "merge" pairs a pattern with a command, separated by "->":

   backupcurrent = Name *.txt
   merge = Name *.txt -> diff3 -m CURRENT1 CURRENTARCH CURRENT2 > NEW

In the command, CURRENT1 and CURRENT2 stand for copies of the two
versions, CURRENTARCH for the version of the last synchronization (which
must have been kept with backupcurrent; CURRENTARCHOPT is the same but
simply vanishes when no such version exists), NEW for the file the
program should write, and PATH for the path of the file. The program may
also write NEW1 and NEW2 (one result per replica), or change CURRENT1
and CURRENT2 in place. Files that match "merge" are proposed for merging
("<-M->") when they conflict; "m" asks for a merge of any conflicting
file. The output of the merge program is shown and, unless "confirmmerge"
is false or the run is in batch mode, Duplia asks before installing the
result in both replicas. A merge program that exits with a non-zero
status counts as a failure: nothing is installed and the item is
reported as failed. "mergebatch" works like "merge" but is used in batch
mode as well.

The "d" command shows differences with the command in the preference
"diff" (default "diff -u"); the two file names are appended, or put where
CURRENT1 and CURRENT2 appear in the command.

Exit codes
----------

When Duplia has synchronized, it ends with one of these codes:

   0   every change was propagated (or there was nothing to do)
   1   some items were skipped (conflicts left alone), none failed
   2   some items failed
   3   a fatal error stopped the run, or it was interrupted or quit

Mistakes on the command line (an unknown option, a missing argument)
end the program with code 2 after printing the option list; start-up
errors such as a missing profile or too many roots end it with code 1;
an error in a profile (an unknown preference, a bad value) stops the run
with code 3.

Environment
-----------

   DUPLIA               Duplia's own directory (default ~/.duplia)
   HOME                 the home directory: log file, commit log; the
                        server starts in it
   DUPLIALOCALHOSTNAME  the host name used in archive names
   DUPLIABACKUPDIR      the central backup directory
   PAGER                the program that shows differences ("d")
)doc";

// The option "-e none" in the first example switches off ssh's escape character, so that bytes of
// the protocol are not taken for commands to ssh. The name "duplia-2.17" is programName, a dash
// and programMajorVersion written out by hand. Prompts tell the machines apart: "fileserver$" is
// typed on the server, a bare "$" on the client. In the tunnel example, the first 5555 is the port
// opened on the client, while localhost:5555 is looked up from fileserver. The server therefore
// sees a connection from its own machine and can stay on the loopback address.
const char* const sshText = R"doc(
A remote replica is served by a second copy of Duplia on the remote
machine. The usual way to start it is through ssh: for a root such as
ssh://fileserver/docs, Duplia runs

   ssh fileserver -e none duplia -server

and synchronizes over the standard input and output of that command. So
you need three things: ssh access to the machine, Duplia installed there
(the same version as on your machine), and ssh set up so that it does not
keep asking for your password.

ssh access
----------

Check that you can log in: "ssh fileserver" (or "ssh you@fileserver" if
your user name differs there). Then check that Duplia is found by a
non-interactive shell on that machine:

   $ ssh fileserver duplia -version
   duplia version 2.17.1

If the command is not found, install Duplia on the server (see "duplia
-doc install") or tell Duplia where it is:

   servercmd = /home/you/bin/duplia

With "addversionno = true", Duplia runs "duplia-2.17" instead of
"duplia", so that several versions can live side by side on the server.

Nothing may be printed by your login scripts on the remote machine for
non-interactive sessions: Duplia expects its own greeting as the first
bytes of the connection, and reports "Received unexpected header from
the server" when something else comes first. The same message appears
when the two copies of Duplia belong to different release series.

Keys
----

ssh can authenticate you with a key pair instead of a password. On your
own machine, make a key (once) and copy its public half to the server:

   $ ssh-keygen -t ed25519
   $ ssh-copy-id fileserver

(if ssh-copy-id is not available, append the contents of
~/.ssh/id_ed25519.pub to ~/.ssh/authorized_keys on the server, and make
sure that file and the .ssh directory are writable only by you). If you
protect the key with a passphrase, which is wise, run an ssh agent so
that you type it once per session. Check with "ssh fileserver true",
which should no longer ask for anything.

Without keys, Duplia still works: ssh asks for the password on your
terminal each time a connection is made. In batch mode and from a
scheduler there is nobody to answer, so keys are needed there.

ssh options
-----------

   sshcmd = PROGRAM     the ssh program to run (default "ssh")
   sshargs = ARGS       extra arguments for it, such as "-C" for
                        compression over slow links or "-i FILE" for a
                        particular key
   servercmd = COMMAND  the Duplia command on the server (default
                        "duplia")

Options for ssh itself, such as the user name or port for one host, can
also go into ~/.ssh/config. To test the whole chain without synchronizing
anything:

   $ duplia -testserver ~/docs ssh://fileserver/docs

The remote server starts in your home directory, so relative remote paths
are relative to it; write two slashes for an absolute path
(ssh://fileserver//srv/docs).

Socket mode
-----------

Instead of ssh, the server can be started by hand and listen on a TCP
port:

   fileserver$ duplia -socket 5555
   server started

and the client names the root as socket://fileserver:5555/docs. The
server accepts one client at a time and keeps running after a client
leaves, until it is stopped; with "killserver = true" on the client it
ends after that client's run. Relative paths are taken from the
directory in which the server was started.

The connection in socket mode is neither authenticated nor encrypted:
anyone who can connect to the port can read and change every file the
server's user can reach. For this reason the server binds to the loopback
address (127.0.0.1) by default, so that only programs on the same machine
can connect; on a machine shared with other people, remember that this
still includes their programs. Bind the server to another address with
-host only on a network where you trust every machine:

   fileserver$ duplia -socket 5555 -host fileserver

The safer way to use socket mode from another machine is to leave the
server on the loopback address and carry the connection through an ssh
tunnel:

   $ ssh -N -L 5555:localhost:5555 fileserver &
   $ duplia ~/docs socket://localhost:5555/docs

rsh
---

rsh://host/path roots start the server through rsh instead of ssh (the
preferences rshcmd and rshargs play the roles of sshcmd and sshargs).
rsh sends everything in the clear and should only be used on a network
you trust completely.
)doc";

// Tied to one release more closely than the other texts: its title in docs() carries the full
// version, the last point names the series, and the opening sentence calls this the first version.
// A new release has to revisit all three. The archive format number, 22, appears in no other
// topic, so this is the one place in the manual to edit when the format changes. The loopback
// default and the meaning of "-ui graphic" are repeated from sshText and statusText and must go on
// saying the same as they do.
const char* const newsText = R"doc(
This is the first version of Duplia described by this manual. What it
contains:

 - synchronization of two replicas, local or one of them remote, through
   ssh, rsh or a TCP socket, with the text user interface and batch mode;
 - fast update detection on Unix replicas, and a full check of every
   target just before it is changed;
 - sending only the changed parts of large files between machines, and
   local copies of files that already exist in the target replica;
 - crash safety: temporary names and renames, the commit log
   DANGER.README, archives committed on both machines together, lock
   files;
 - backups of overwritten and deleted files, kept centrally or inside
   the replicas;
 - external merge and diff programs for conflicting files;
 - profiles with includes, and ignore patterns of the kinds Name, Path and
   Regex.

Points worth knowing:

 - The archive format is number 22. Archives of another format are not
   read: Duplia warns, discards them and starts again as on a first run.
 - A server started with -socket listens on the loopback address only,
   unless -host names another address, because the connection is not
   authenticated (see "duplia -doc ssh").
 - Only the text user interface exists; "-ui graphic" starts it too.
 - The client and the server must belong to the same release series
   (2.17); running the same version on both is best.
)doc";

}  // namespace

// Gives every caller the same list, built the first time the function runs, so a run that never
// asks for the manual does not pay for copying its texts. The language makes this first build
// happen once even if several threads arrive together: the others wait until it is done. If the
// build throws, for instance because memory runs out, the list counts as not yet built and the
// next call tries again. The function takes no name and does no lookup; finding a topic is left to
// the caller.
const std::vector<Topic>& docs() {
  // The order here is the manual's order, on which prefaceText and referenceText depend. To add a
  // topic, write its text above, give it an entry here and mention it where those two describe its
  // part. The names are quoted inside the texts too, for example "lists" in statusText and
  // "failures" in basicsText. Before renaming one, search for the bare word: some references are
  // wrapped, such as "duplia -doc" and "install" on separate lines in tutorialText. The text
  // pointers are compile-time constants, so the list can be built correctly even if another file
  // calls docs() while the program is still starting.
  static const std::vector<Topic> topics = {
      topic("about", "About Duplia", aboutText),
      topic("", "Preface", prefaceText),
      topic("people", "People", peopleText),
      topic("lists", "Mailing Lists and Bug Reporting", listsText),
      topic("status", "Development Status", statusText),
      topic("copying", "Copying", copyingText),
      topic("ack", "Acknowledgements", ackText),
      topic("install", "Installation", installText),
      topic("tutorial", "Tutorial", tutorialText),
      topic("basics", "Basic Concepts", basicsText),
      topic("failures", "Invariants", failuresText),
      topic("", "Reference Guide", referenceText),
      topic("running", "Running Duplia", runningText),
      topic("ssh", "Installing Ssh", sshText),
      topic("news", "Changes in Version 2.17.1", newsText),
      topic("", "Junk", "This entry is never printed.\n"),
  };
  // Returned by reference, so callers should bind it to a const reference; storing it in a plain
  // variable would copy the whole manual. The vector does not change after it is built, so
  // references to single topics, and pointers into their texts, stay valid until the static
  // objects are destroyed at exit. An object whose constructor finished before the first call here
  // is destroyed after the list, so its destructor must not use it. The list goes out complete:
  // the last entry, Junk, is not filtered out, and code that walks the topics meets it too.
  return topics;
}

}  // namespace Strings
