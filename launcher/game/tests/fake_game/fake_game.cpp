// A stand-in for the native game. The moment it starts it writes the wall-clock time in nanoseconds to
// "started-ns" in its working folder; then it follows "behaviour.txt" from the same folder, one step a line:
//   out TEXT / err TEXT   a line on standard output / standard error
//   env FILE              its whole environment, one NAME=value a line, and "ARG=" its argument, to FILE
//   ingame TEXT           TEXT as the file named by QOR_INGAME_STATE
//   capture NAME          an empty file NAME in the folder named by QOR_VU1_CAPTURE
//   ignore-term           SIGTERM is ignored from now on
//   wait                  sleeps until a signal ends it
//   sleep MS              sleeps
//   fork                  leaves a child behind that sleeps 30 s with the same output
//   signal N              raises signal N
//   exit N                exits with status N
// Without "exit" it exits with 0 at the end.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  if (std::FILE* f = std::fopen("started-ns", "w")) {
    std::fprintf(f, "%lld", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    std::fclose(f);
  }
  std::ifstream behaviour("behaviour.txt");
  std::string line;
  while (std::getline(behaviour, line)) {
    std::size_t space = line.find(' ');
    std::string step = line.substr(0, space);
    std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (step == "out") {
      std::printf("%s\n", rest.c_str());
      std::fflush(stdout);
    } else if (step == "err") {
      std::fprintf(stderr, "%s\n", rest.c_str());
    } else if (step == "env") {
      std::ofstream out(rest);
      for (char** e = environ; *e; ++e) out << *e << '\n';
      out << "ARG=" << (argc > 1 ? argv[1] : "") << " ARGC=" << argc << '\n';
    } else if (step == "ingame") {
      if (const char* path = std::getenv("QOR_INGAME_STATE")) std::ofstream(path) << rest;
    } else if (step == "capture") {
      if (const char* dir = std::getenv("QOR_VU1_CAPTURE")) std::ofstream(std::string(dir) + "/" + rest);
    } else if (step == "ignore-term") {
      signal(SIGTERM, SIG_IGN);
    } else if (step == "wait") {
      for (;;) pause();
    } else if (step == "sleep") {
      usleep(static_cast<useconds_t>(std::atoi(rest.c_str())) * 1000);
    } else if (step == "fork") {
      if (fork() == 0) {
        sleep(30);
        _exit(0);
      }
    } else if (step == "signal") {
      signal(std::atoi(rest.c_str()), SIG_DFL);
      raise(std::atoi(rest.c_str()));
    } else if (step == "exit") {
      std::exit(std::atoi(rest.c_str()));
    }
  }
  return 0;
}
