#include "tui/dashboard.h"

#include "tui/model.h"

namespace zelk::tui {

// The dashboard, its pairing view and the capability editor are drawn by
// their own files; until then the run's state shows as one line.

void dashboard::apply(const EventMsg& ev, std::chrono::system_clock::time_point now) {
  if (ev.Kind == "linked") {
    state = "linked";
    since = now;
  } else if (ev.Kind == "connecting") {
    state = "connecting";
    since = now;
  } else if (ev.Kind == "link-lost") {
    state = "waiting";
    since = now;
  } else if (ev.Kind == "stream-open") {
    ++streams[ev.Stream];
  } else if (ev.Kind == "stream-close") {
    if (auto it = streams.find(ev.Stream); it != streams.end() && --it->second <= 0) streams.erase(it);
  }
}

std::string Model::dashView() const {
  std::string out = st.title.Render("zelk") + " · " + dash.state + "\n";
  if (!dash.notice.empty()) out += st.faint.Render(dash.notice) + "\n";
  if (mode == kClosing) out += "\n" + st.faint.Render("closing…") + "\n";
  return out;
}

Cmd Model::pairKey(const KeyMsg& k) {
  if (keyName(k) == "q") return quit();
  return Cmd{};
}

Cmd Model::openCaps() {
  caps = capsEditor{};
  caps.back = mode;
  mode = Mode(kCaps);
  return Cmd{};
}

Cmd Model::startInput(capsInput which, int index, const std::string& text) {
  if (mode != kCaps) openCaps();
  caps.editing = which;
  caps.index = index;
  caps.input = TextInput{};
  caps.input.SetValue(text);
  return caps.input.Focus();
}

Cmd Model::capsKey(const KeyMsg& k) {
  const std::string name = keyName(k);
  if (caps.inputOpen()) {
    if (name == "esc") {
      caps.editing = capsInput::none;
      return Cmd{};
    }
    auto [in, cmd] = caps.input.Update(Msg(k));
    caps.input = std::move(in);
    return cmd;
  }
  if (name == "q" || name == "esc") {
    mode = caps.back.empty() ? Mode(kDashboard) : caps.back;
    return Cmd{};
  }
  return Cmd{};
}

std::string Model::capsView() const {
  std::string out = st.title.Render("zelk") + " · capabilities\n";
  if (caps.inputOpen()) out += "\n  " + caps.input.View() + "\n";
  return out;
}

}  // namespace zelk::tui
