// A terminal UI for the runtime tests, with fixed browser rows instead of
// discovery:
//   tui_demo picker   the picker; starting a run shows the dashboard, and
//                     quitting it ends the run at once
//   tui_demo keys     shows each key's name; "y" copies "copied by zelk"
//                     to the clipboard, "q" quits
// It prints "exit <code> <error>" when the UI has ended.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/context.h"
#include "loop/loop.h"
#include "tui/model.h"
#include "tui/program.h"

namespace zelk::tui {
namespace {

struct Keys {
  std::string last = "none";
  Cmd Init() const { return Cmd{}; }
  std::pair<Keys, Cmd> Update(const Msg& msg) const {
    Keys k = *this;
    if (const auto* key = std::any_cast<KeyMsg>(&msg)) {
      k.last = key->String();
      if (k.last == "q" || k.last == "ctrl+c") return {k, Cmd::Quit()};
      if (k.last == "y") return {k, Cmd::Clipboard("copied by zelk")};
    }
    return {k, Cmd{}};
  }
  std::string View() const { return "key: " + last + "\n"; }
};

browser::Entry Installed(std::string id, std::string name) {
  browser::Entry e{.ID = id, .Kind = "installed", .Name = name, .Version = "131.0.6778.86"};
  e.installed = browser::Installed{.ID = id,
                                   .Name = name,
                                   .Engine = "chromium",
                                   .Version = e.Version,
                                   .Path = "/opt/" + id,
                                   .DebugSupport = "supported"};
  return e;
}

int Picker() {
  Config cfg;
  const char* nc = std::getenv("NO_COLOR");
  cfg.Color = nc == nullptr || *nc == '\0';
  cfg.Entries = std::vector<browser::Entry>{Installed("chrome", "Google Chrome"), Installed("chromium", "Chromium")};
  Program<Model>* program = nullptr;
  cfg.Stop = [&program] { program->Send(Msg(DoneMsg{})); };
  Program<Model> p(New(cfg));
  program = &p;
  auto end = loop::BlockOn(p.Run(base::Context::Background()));
  if (!end.ok()) {
    std::printf("exit 1 %s\n", end.error().Text().c_str());
    return 1;
  }
  std::printf("exit 0 mode %s\n", end->mode.c_str());
  return 0;
}

int KeysDemo() {
  Program<Keys> p(Keys{});
  auto end = loop::BlockOn(p.Run(base::Context::Background()));
  if (!end.ok()) {
    std::printf("exit 1 %s\n", end.error().Text().c_str());
    return 1;
  }
  std::printf("exit 0 last %s\n", end->last.c_str());
  return 0;
}

}  // namespace
}  // namespace zelk::tui

int main(int argc, char** argv) {
  std::string what = argc > 1 ? argv[1] : "picker";
  int code = what == "keys" ? zelk::tui::KeysDemo() : zelk::tui::Picker();
  std::fflush(stdout);
  return zelk::loop::Finish(code, std::chrono::seconds(2));
}
