// Files that one call writes whole. Each is written under a unique temporary
// name in its target's folder and renamed over the target only when the call
// succeeds, so a failed call (an error, a raising progress callback, Ctrl+C,
// a damaged input) leaves no half-written file and keeps an earlier file at
// the target exactly as it was. Files that belong together (the .bed, .bim
// and .fam of a fileset, a table and its companion table) are renamed as a
// group once every one of them is complete. Python-free.
//
//   OutputFile out = OutputFile::create(path);   // temporary beside path
//   ... write to out.fd() (or hand it over with release()) ...
//   out.commit();                                 // close, rename over path
//   // leaving the scope uncommitted removes the temporary
#pragma once

#include <deque>
#include <string>

namespace kp {

class OutputFile {
 public:
  OutputFile() = default;
  // Creates a new file under a unique temporary name in the folder of
  // `target` and opens it for reading and writing. Its mode is 0666 less
  // the umask, as a plain open() would give, or, when it replaces a regular
  // file, that file's permission bits (mode & 0777).
  // - A symbolic link at `target` is followed: the file it names is the one
  //   replaced, as writing through the link would have done.
  // - A target that exists and is not a regular file (a device such as
  //   /dev/null, a pipe) is opened and written in place: there is nothing
  //   to rename.
  // Failure: kp::Error (default kind) with the OS error text alone, also for
  // a target that is a folder (EISDIR) or an existing file this process may
  // not write (EACCES).
  static OutputFile create(const std::string& target);

  OutputFile(OutputFile&& o) noexcept;
  OutputFile& operator=(OutputFile&& o) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // Closes a descriptor still held and removes the temporary unless committed.
  ~OutputFile();

  // The open descriptor; -1 once closed or released.
  int fd() const { return fd_; }
  // Hands the descriptor to the caller, who closes it (before commit()).
  int release();
  // Closes the held descriptor: 0, or the errno of a failed close.
  int close();
  // Closes a held descriptor, then renames the temporary over the target.
  // Failure: the OS error text alone; the temporary is removed and the
  // target left as it was.
  void commit();
  // Removes the temporary now (nothing once committed or written in place).
  void discard() noexcept;

  const std::string& target() const { return target_; }
  // Where the bytes go until commit(): the temporary (or the target itself
  // when written in place).
  const std::string& path() const { return path_; }
  bool committed() const { return committed_; }

 private:
  std::string target_;  // the file replaced at commit (a symbolic link resolved)
  std::string path_;    // the temporary, or target_ when written in place
  int fd_ = -1;
  bool in_place_ = false;
  bool committed_ = false;
};

// The files of one output written together. Destroyed uncommitted, it
// removes every member's temporary.
class OutputGroup {
 public:
  // Creates a member (OutputFile::create); the reference stays valid for
  // the group's life.
  OutputFile& add(const std::string& target);
  // Closes every held descriptor, then renames the members in the order
  // they were added. A failed close renames nothing. Failure: the OS error
  // text, prefixed by "{target}: "; members not yet renamed are removed.
  void commit();
  void discard() noexcept;

 private:
  std::deque<OutputFile> files_;
};

}  // namespace kp
