// fake-llm --listen ADDR [--scenes DIR]: the fake model provider as a program,
// for harness runs and by-hand checks. Prints "fake-llm listening on URL" once
// it accepts connections and runs until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <iostream>

#include <CLI/CLI.hpp>

#include "hoxel/fakellm/fakellm.h"

int main(int argc, char** argv) {
  CLI::App app("A fake model provider on loopback for tests.", "fake-llm");
  std::string listen = "127.0.0.1:8701";
  std::string scenes;
  app.add_option("--listen", listen, "loopback address to listen on, HOST:PORT (port 0 picks one)");
  app.add_option("--scenes", scenes, "folder of NAME.json scenes chosen by [[scene:NAME]] markers");
  CLI11_PARSE(app, argc, argv);

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  hoxel::fakellm::Server srv;
  if (!scenes.empty()) srv.SetScenesDir(scenes);
  auto st = srv.Start(listen);
  if (!st.ok()) {
    std::cerr << "fake-llm: " << st.error().Message() << "\n";
    return 1;
  }
  std::cout << "fake-llm listening on " << srv.URL() << std::endl;
  int sig = 0;
  sigwait(&set, &sig);
  srv.Stop();
  return 0;
}
