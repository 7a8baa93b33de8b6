#include "run_program.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

extern char **environ;

namespace clitest {

std::string read_file(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path &path, const std::string &bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string quoted(const std::string &text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

Home::Home() {
  const char *tmp = std::getenv("TMPDIR");
  fs::path base = tmp && *tmp ? tmp : "/tmp";
  std::random_device rd;
  for (;;) {
    root_ = base / ("sorvat-cli-test-" + std::to_string(rd()));
    std::error_code ec;
    if (fs::create_directory(root_, ec)) break;
  }
}

Home::~Home() {
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void Home::write(const fs::path &path, const std::string &text) const { write_file(path, text); }

std::string Home::read(const fs::path &path) const { return read_file(path); }

Ran Home::run(const std::string &program, const std::vector<std::string> &args, const fs::path &cwd,
              const std::vector<std::pair<std::string, std::string>> &env, bool through_terminal) const {
  if (!through_terminal) return finish(start(program, args, cwd, env));
  std::string command = quoted(program);
  for (const std::string &a : args) command += " " + quoted(a);
  return finish(start("/usr/bin/script", {"-qec", command, "/dev/null"}, cwd, env));
}

pid_t Home::start(const std::string &program, const std::vector<std::string> &args, const fs::path &cwd,
                  const std::vector<std::pair<std::string, std::string>> &env) const {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envs;
  auto overridden = [&](const std::string &name) {
    if (name == "HOME" || name == "XDG_DATA_HOME" || name == "XDG_CACHE_HOME" || name == "SORVAT_THREADS" ||
        name == "SORVAT_MODEL")
      return true;
    for (const auto &[k, v] : env)
      if (k == name) return true;
    return false;
  };
  for (char **e = environ; *e; e++) {
    std::string entry = *e;
    if (!overridden(entry.substr(0, entry.find('=')))) envs.push_back(entry);
  }
  envs.push_back("HOME=" + root_.string());
  envs.push_back("XDG_DATA_HOME=" + (root_ / "data").string());
  envs.push_back("XDG_CACHE_HOME=" + (root_ / "cache").string());
  for (const auto &[k, v] : env) envs.push_back(k + "=" + v);

  fs::path out_file = root_ / ".stdout", err_file = root_ / ".stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  fs::path dir = cwd.empty() ? root_ : cwd;
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  std::vector<char *> cargv, cenv;
  for (auto &a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto &e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

Ran Home::finish(pid_t pid) const {
  const fs::path out_file = root_ / ".stdout", err_file = root_ / ".stderr";
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0) {
  }
  Ran r;
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  r.out = read_file(out_file);
  r.err = read_file(err_file);
  fs::remove(out_file);
  fs::remove(err_file);
  return r;
}

}  // namespace clitest
