/*
 * Builds the UI model and moves it from message to message: New fills a Model from Config, Init
 * may ask the terminal for its background colour, and Update copies the model, lets exactly one
 * handler change the copy and returns it with at most one command. Keys are routed by the mode
 * string, which also picks the screen in View. Quitting goes through a closing screen while a run
 * may be live, so Stop is called before the program ends. The file also holds the colour table and
 * small text helpers.
 */
#include "tui/model.h"

#include <fmt/format.h>

#include "base/text.h"
#include "tui/text.h"

namespace zelk::tui {

namespace {

// A one-second timer that comes back as a tickMsg; Update re-arms it only on the clock screens, so
// the clock stops by itself once the model leaves them.
Cmd tick() {
  return Cmd::Timer(std::chrono::seconds(1), [](Time t) { return Msg(tickMsg{t}); });
}

}  // namespace

// Key tables compare this name, so case is kept and a paste is named "paste", which never matches
// a key such as q.
std::string keyName(const KeyMsg& k) { return k.String(); }

Model New(Config cfg) {
  Model m;
  // An unset Profiles callback is replaced by one that lists no names, so the picker can call it
  // without checking.
  if (!cfg.Profiles) cfg.Profiles = [](const browser::Entry&) { return std::vector<std::string>{}; };
  m.cfg = std::move(cfg);
  // Starts out assuming a dark background; a BackgroundColorMsg answering Init's query can switch
  // the styles to light.
  m.dark = true;
  m.st = newStyles(m.cfg.Color, true);
  m.mode = Mode(kDiscover);
  m.dash = dashboard{};
  m.dash.since = m.now();
  m.dash.notice = m.cfg.Notice;
  m.settings = m.cfg.Settings;
  // A present Entries list skips discovery even when it is empty, so the picker opens at once and
  // can show its empty-list refusal.
  if (m.cfg.Entries) {
    m.setEntries(*m.cfg.Entries);
    m.mode = Mode(kPick);
  }
  return m;
}

Cmd Model::Init() const {
  // The query is only sent with colour on, because the answer only changes styles and newStyles
  // ignores darkness without colour.
  if (cfg.Color) return Cmd::QueryBackground();
  return Cmd{};
}

std::pair<Model, Cmd> Model::Update(const Msg& msg) const {
  // The receiver is never changed: the copy takes every change and is returned. The else-if chain
  // hands each message to one branch only.
  Model m = *this;
  Cmd cmd;
  if (std::any_cast<tickMsg>(&msg)) {
    // A tick re-arms the timer only in dashboard, caps and closing; in any other mode it is
    // swallowed and the clock stops.
    if (m.mode == kDashboard || m.mode == kCaps || m.mode == kClosing) cmd = tick();
  } else if (const auto* e = std::any_cast<EntriesMsg>(&msg)) {
    // A new list clears moved, so cursor moves made before it arrived do not count toward the rule
    // that the tolvar row must be moved to.
    m.moved = false;
    m.setEntries(e->Entries);
    m.unread = e->Notice;
    // Only the waiting screen turns into the picker; a list arriving in any other mode updates the
    // rows without changing the screen.
    if (m.mode == kDiscover) m.mode = Mode(kPick);
  } else if (const auto* bg = std::any_cast<BackgroundColorMsg>(&msg)) {
    m.dark = bg->Dark();
    m.st = newStyles(m.cfg.Color, m.dark);
  } else if (const auto* ev = std::any_cast<EventMsg>(&msg)) {
    m.dash.apply(*ev, m.now());
  } else if (const auto* n = std::any_cast<NoticeMsg>(&msg)) {
    m.dash.notice = n->Text;
  } else if (const auto* d = std::any_cast<DoneMsg>(&msg)) {
    // DoneMsg ends the UI from any mode, the picker included, and carries the run's error out
    // through Err().
    m.err = d->Err;
    m.mode = Mode(kDone);
    cmd = Cmd::Quit();
  } else if (const auto* k = std::any_cast<KeyMsg>(&msg)) {
    cmd = m.key(*k);
  } else if (const auto* l = std::any_cast<FolderListMsg>(&msg)) {
    cmd = m.capsListed(*l);
  } else if (const auto* look = std::any_cast<FolderLookMsg>(&msg)) {
    m.capsLooked(*look);
  } else if (const auto* w = std::any_cast<WindowSizeMsg>(&msg)) {
    m.width = w->width;
    m.height = w->height;
    // The open inputs shrink with the window, so their cursor stays on it.
    m.prof.input.Fit(kProfileInputWidth, m.width, kInputIndent);
    m.caps.input.Fit(capsEditor::kInputWidth, m.width, kInputIndent);
  } else if (m.mode == kNewProfile) {
    auto [in, c] = m.prof.input.Update(msg);
    m.prof.input = std::move(in);
    cmd = std::move(c);
  } else if (m.mode == kCaps && m.caps.inputOpen()) {
    auto [in, c] = m.caps.input.Update(msg);
    m.caps.input = std::move(in);
    cmd = std::move(c);
  }
  return {std::move(m), std::move(cmd)};
}

Cmd Model::key(const KeyMsg& k) {
  const std::string name = keyName(k);
  // ctrl+c is tested before the mode, so it quits even while typing into an input, where q is
  // plain text.
  if (name == "ctrl+c") return quit();
  if (mode == kDiscover) {
    if (name == "q") return quit();
    return Cmd{};
  }
  if (mode == kPick) return pickKey(k);
  if (mode == kProfile) return profileKey(k);
  if (mode == kNewProfile) return newProfileKey(k);
  if (mode == kDashboard) {
    // While the pairing view shows, every other key goes to pairKey, so q and c there do what
    // pairKey decides.
    if (dash.pair) return pairKey(k);
    if (name == "q") return quit();
    if (name == "c") return openCaps();
    if (name == "a" || name == "m") return startInput(capsInput::folder, -1, "");
    return Cmd{};
  }
  if (mode == kCaps) return capsKey(k);
  return Cmd{};
}

// While a run may be live (dashboard or caps), quitting calls Stop and waits in closing without a
// command; the program only quits when DoneMsg arrives. In closing or done a quit does nothing, so
// Stop is called once however often the user quits. Any other mode ends at once with a Quit
// command.
Cmd Model::quit() {
  if (mode == kDashboard || mode == kCaps) {
    mode = Mode(kClosing);
    if (cfg.Stop) cfg.Stop();
    return Cmd{};
  }
  if (mode == kClosing || mode == kDone) return Cmd{};
  mode = Mode(kDone);
  return Cmd::Quit();
}

std::string Model::View() const {
  if (mode == kDiscover) {
    return st.title.Render("zelk") + " · looking for browsers…\n\n" + st.faint.Render("q quit") + "\n";
  }
  if (mode == kPick) return pickView();
  if (mode == kProfile || mode == kNewProfile) return profileView();
  if (mode == kCaps) return capsView();
  // went records that a run was started: after one, the final screen is the dashboard; without one
  // it is empty.
  if (mode == kDone) return went ? dashView() : "";
  return dashView();
}

// Without colour every style stays default-constructed and renders plain text. With colour the
// dark and light sets differ: for example good is ANSI colour 10 on a dark background and 2 on a
// light one.
styles newStyles(bool color, bool dark) {
  styles s;
  if (!color) return s;
  s.title = Style{.bold = true};
  s.faint = dark ? Style{.faint = true} : Style{.fg = Color::Hex("#57606a")};
  s.cursor = Style{.bold = true, .fg = Color::ANSI(12)};
  s.selected = Style{.bold = true, .fg = Color::ANSI(dark ? 10 : 2)};
  s.good = Style{.fg = Color::ANSI(dark ? 10 : 2)};
  s.warn = Style{.fg = Color::ANSI(dark ? 11 : 3)};
  s.bad = Style{.fg = Color::ANSI(9)};
  s.accent = Style{.fg = Color::ANSI(12)};
  s.section = Style{.bold = true, .fg = Color::Hex(dark ? "#9aa0b4" : "#5f6b7a")};
  s.key = Style{.bold = true};
  s.row = Style{.bg = Color::Hex(dark ? "#26364a" : "#dce9f8")};
  return s;
}

// Both kinds of row start with two cells, so columns line up: two spaces when unselected, and when
// selected a text marker without colour or a cursor bar plus a row-coloured space with colour.
std::string Model::rowOf(bool sel, const std::vector<span>& spans) const {
  std::string out;
  if (!sel) {
    out = "  ";
    for (const span& s : spans) out += s.st.Render(s.text);
    return out;
  }
  const Style& row = st.row;
  if (!cfg.Color) {
    out = "› ";
  } else {
    out = st.cursor.Over(row).Render("▌") + row.Render(" ");
  }
  // Each span is drawn over the row style so the highlight background continues under the text.
  for (const span& s : spans) out += s.st.Over(row).Render(s.text);
  // With colour and a known width the selected row is padded with row-coloured spaces to the
  // window edge; for example content 50 cells wide in an 80-cell window gets 30 more.
  if (cfg.Color && width > 0) {
    int w = Width(out);
    if (w < width) out += row.Render(std::string(static_cast<std::size_t>(width - w), ' '));
  }
  return out;
}

// Keeps the text up to the second dot: "131.0.6778.86" gives "131.0"; with one dot, as in "120.0",
// b is npos and the whole rest is kept; with no dot the text comes back unchanged.
std::string shortVersion(std::string_view v) {
  auto a = v.find('.');
  if (a == std::string_view::npos) return std::string(v);
  auto b = v.find('.', a + 1);
  std::string_view second = v.substr(a + 1, b == std::string_view::npos ? std::string_view::npos : b - a - 1);
  return std::string(v.substr(0, a)) + "." + std::string(second);
}

std::string hostPort(std::string_view url) {
  if (url.starts_with("http://")) {
    url.remove_prefix(7);
  } else if (url.starts_with("https://")) {
    url.remove_prefix(8);
  }
  auto slash = url.find('/');
  if (slash != std::string_view::npos) url = url.substr(0, slash);
  auto colon = url.find(':');
  if (colon != std::string_view::npos) {
    std::string_view host = url.substr(0, colon);
    if (host == "127.0.0.1" || host == "localhost") return std::string(url.substr(colon));
  }
  return std::string(url);
}

TextInput newInput() {
  TextInput in;
  in.placeholder = "profile name";
  in.charLimit = 64;
  in.width = kProfileInputWidth;
  return in;
}

}  // namespace zelk::tui
