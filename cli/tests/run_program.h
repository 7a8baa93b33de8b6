// Runs a built program as a user would: its own HOME and XDG_DATA_HOME in a
// fresh folder, standard input empty, standard output and error captured.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace clitest {

namespace fs = std::filesystem;

struct Ran {
  int status = -1;
  std::string out, err;
};

// A fresh folder under the test's temporary folder, removed with the object;
// it is the program's home, and its data folder is home/data/app.sorvat.
class Home {
 public:
  Home();
  ~Home();
  Home(const Home &) = delete;
  Home &operator=(const Home &) = delete;
  const fs::path &path() const { return root_; }
  fs::path data() const { return root_ / "data" / "app.sorvat"; }
  fs::path models() const { return data() / "models"; }
  // Runs PROGRAM ARGS in the folder `cwd` (the home when empty); `env` adds
  // or replaces variables. With `through_terminal`, runs it under script(1)
  // so that its standard error is a pseudo-terminal (all output then
  // arrives in `out`).
  Ran run(const std::string &program, const std::vector<std::string> &args, const fs::path &cwd = {},
          const std::vector<std::pair<std::string, std::string>> &env = {}, bool through_terminal = false) const;
  // Starts PROGRAM ARGS as `run` does, without waiting for it: its process
  // id, for `finish` (one program at a time per home).
  pid_t start(const std::string &program, const std::vector<std::string> &args, const fs::path &cwd = {},
              const std::vector<std::pair<std::string, std::string>> &env = {}) const;
  // Waits for the program `start` started: its status (128 + the signal's
  // number when a signal ended it) and what it wrote.
  Ran finish(pid_t pid) const;
  Ran cli(const std::vector<std::string> &args, const fs::path &cwd = {}) const {
    return run(SORVAT_CLI, args, cwd);
  }
  void write(const fs::path &path, const std::string &text) const;
  std::string read(const fs::path &path) const;

 private:
  fs::path root_;
};

// A file's bytes ("" when it cannot be read), and a file written with them,
// its folder made.
std::string read_file(const fs::path &path);
void write_file(const fs::path &path, const std::string &bytes);

// Shell quoting for script -c.
std::string quoted(const std::string &text);

}  // namespace clitest
