// Runs the real keystation program for the process tests: from a program
// folder of its own (a hard link or copy of the built program, so that
// /proc/<pid>/exe names that folder), with a HOME of its own, standard input
// from the test and standard output read by it, or on a terminal of its
// own. The test reads the whole output: it waits for texts anywhere in it.
#pragma once

#include <testsupport/childProcess.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace paneltest {

namespace fs = std::filesystem;

// A folder for one test: "prog" (the program and its sounds), "home" and
// "cwd" (the current folder the program is started from).
class ProgramFolder {
 public:
  ProgramFolder()
  {
    char pattern[] = "/tmp/ks_process_XXXXXX";
    const char* made = ::mkdtemp(pattern);
    root = made != nullptr ? made : "/tmp/ks_process_fallback";
    fs::create_directories(Prog());
    fs::create_directories(Home());
    fs::create_directories(Cwd());
    const fs::path built = KS_KEYSTATION_PATH;
    std::error_code error;
    fs::create_hard_link(built, Program(), error);
    if (error)
      fs::copy_file(built, Program(), fs::copy_options::overwrite_existing);
  }
  ~ProgramFolder()
  {
    std::error_code error;
    fs::remove_all(root, error);
  }
  ProgramFolder(const ProgramFolder&) = delete;
  ProgramFolder& operator=(const ProgramFolder&) = delete;

  fs::path Prog() const { return root / "prog"; }
  fs::path Program() const { return Prog() / "keystation"; }
  fs::path Home() const { return root / "home"; }
  fs::path Cwd() const { return root / "cwd"; }
  // The user data folder without "advanced.ini".
  fs::path UserData() const { return Home() / ".config" / "Sonvera"; }
  fs::path Log(const fs::path& userData) const { return userData / "softpanellog" / "softpanel.log"; }
  fs::path Log() const { return Log(UserData()); }

  fs::path root;
};

inline std::string ReadText(const fs::path& path)
{
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteText(const fs::path& path, const std::string& text)
{
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// One running copy of the program, started in the folder's "cwd" with its
// HOME and no XDG_CONFIG_HOME: standard input from the test, standard output
// read by it. Or on a terminal of its own (a pseudo-terminal) as a person
// starts it, standard input, output and error all on the terminal, echo
// off. Killed at the end when still running.
class ProgramRun : public testsupport::ChildProcess {
 public:
  enum class On { Pipes, Terminal };

  ProgramRun(const ProgramFolder& folder, const std::vector<std::string>& args, On on = On::Pipes)
      : ChildProcess(MakeOptions(folder, args, on))
  {}

 private:
  static Options MakeOptions(const ProgramFolder& folder, const std::vector<std::string>& args, On on)
  {
    std::vector<std::string> argv = {folder.Program().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return {.argv = argv,
            .env = {"HOME=" + folder.Home().string(), "XDG_CONFIG_HOME"},
            .workingFolder = folder.Cwd().string(),
            .terminal = on == On::Terminal};
  }
};

}  // namespace paneltest
