// The dashboard, the pairing view and the capability editor drawn without
// colour, at several widths, against their expected text.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/env.h"
#include "tui/model.h"

namespace zelk::tui {
namespace {

using namespace std::chrono_literals;

// A whole number of days past Time's epoch, so with TZ pinned to UTC the events dated kNow − 75 s
// read 23:58:45 in the expected RECENT lines.
const Time kNow = Time{} + 86400s * 365 * 50;

// The model every case starts from: a manual clock frozen at kNow, a shell, kernel port 80, two
// folders of which docs is read-only, and a morrik version, already on the dashboard at the given
// width. The run offers nothing yet, so shell and morrik read off while the folders and the
// waiting kernel come from the settings alone.
Model Base(int width) {
  Config c;
  c.Clock = std::make_shared<loop::ManualClock>(kNow);
  c.Settings = Settings{
      .Shell = {"bash", "-c"},
      .Kernel = 80,
      .Folders = {{.Path = "/home/al/src", .Name = "src"}, {.Path = "/data/docs", .Name = "docs", .ReadOnly = true}}};
  c.MorrikVersion = "1.4.2";
  c.Runner = {"bash", "-c"};
  Model m = New(c);
  m.mode = std::string(kDashboard);
  m.went = true;
  m.width = width;
  // Seventy-five seconds of uptime, which every expected view shows as "1m15s".
  m.dash.since = kNow - 75s;
  return m;
}

// An event of the given kind; `fill`, when given, writes its other fields, and without it they
// keep their defaults.
flow::Event Ev(std::string kind, std::function<void(flow::Event&)> fill = nullptr) {
  flow::Event e{.Kind = std::move(kind)};
  if (fill) fill(e);
  return e;
}

// A linked run with one launched browser and one extra, some streams and a
// few log lines (one with control sequences from the page).
Model Linked(int width) {
  Model m = Base(width);
  Time at = kNow - 75s;
  // Every event carries the same time, kNow − 75 s, which is why all RECENT lines show one
  // timestamp.
  m.dash.apply(Ev("launched",
                  [](flow::Event& e) {
                    e.Browser = "chromium";
                    e.Name = "Chromium";
                    e.Version = "131.0.6778.86";
                    e.Role = "host";
                    e.CDP = "http://127.0.0.1:9222/json";
                  }),
               at);
  m.dash.apply(Ev("attached",
                  [](flow::Event& e) {
                    e.Browser = "edge";
                    e.Name = "Microsoft Edge Beta";
                    e.Version = "132.0";
                    e.Role = "extra";
                    e.CDP = "http://10.0.0.2:9333";
                  }),
               at);
  m.dash.apply(Ev("serving",
                  [](flow::Event& e) {
                    e.Caps = {"net", "http", "ssh", "fs", "morrik"};
                    e.Policy = "all hosts";
                  }),
               at);
  // The peer's name ends in a colour sequence; the expected link and log lines show it quoted,
  // with the escape spelled out instead of acted on.
  m.dash.apply(Ev("linked",
                  [](flow::Event& e) {
                    e.Peer = "wendle\x1b[31m";
                    e.Tab = "wendle · home";
                    e.Caps = {"net", "http", "ssh", "fs", "morrik"};
                    e.Policy = "all hosts";
                  }),
               at);
  // tcp stays open while fs opens, closes and then reports 2 dropped, giving "tcp 1 open, 1 total
  // fs 0 open, 1 total, 2 dropped".
  m.dash.apply(Ev("stream-open", [](flow::Event& e) { e.Stream = "tcp"; }), at);
  m.dash.apply(Ev("stream-open", [](flow::Event& e) { e.Stream = "fs"; }), at);
  m.dash.apply(Ev("stream-close", [](flow::Event& e) { e.Stream = "fs"; }), at);
  m.dash.apply(Ev("dropped",
                  [](flow::Event& e) {
                    e.Stream = "fs";
                    e.Count = 2;
                  }),
               at);
  // Marks the extra browser gone: its row gets the hollow dot and "gone", and the log gains
  // "Microsoft Edge Beta quit".
  m.dash.apply(Ev("browser-gone",
                  [](flow::Event& e) {
                    e.Browser = "edge";
                    e.Name = "Microsoft Edge Beta";
                  }),
               at);
  return m;
}

// One expected screen: `name` labels a failure, `make` builds the model only once Check has pinned
// the environment, and `want` is the whole text of View().
struct Golden {
  std::string name;
  std::function<Model()> make;
  std::string want;
};

void Check(const std::vector<Golden>& cases) {
  // HOME and TZ are fixed around the loop, so "~" shortening and the clock times in the views
  // don't depend on the machine running the test.
  testkit::ScopedEnv home("HOME", "/home/al");
  testkit::ScopedEnv tz("TZ", "UTC");
  for (const auto& c : cases) {
    Model m = c.make();
    EXPECT_EQ(m.View(), c.want) << c.name;
  }
}

// Three dashboard screens: nothing reported yet at width 0, a linked run at width 40, and a
// closing run with every capability off at width 33.
TEST(DashViewTest, Dashboard) {
  Check({
      {"starting, width 0", [] { return Base(0); },
       "zelk · ◌ starting    \n"
       "  BROWSERS\n"
       "  starting…\n"
       "\n"
       "  WENDLE\n"
       "  tab       no tab yet\n"
       "  link      starting · 1m15s\n"
       "  streams   none yet\n"
       "\n"
       "  CAPABILITIES  c change\n"
       "  ○ shell   off\n"
       "  ○ kernel  :80 · waiting for wendle\n"
       "  ● folders src ~/src · docs /data/docs read-only\n"
       "  ○ morrik  disabled\n"
       "\n"
       "  c capabilities   m share a folder   q quit\n"},
      {"linked, width 40", [] { return Linked(40); },
       "zelk · ● linked                up 1m15s\n"
       "  BROWSERS\n"
       "  ● Chromium             131.0   launched · CDP :9222  hosts wendle\n"
       "  ○ Microsoft Edge Beta  132.0   attached · CDP 10.0.0.2:9333  extra cdp  gone\n"
       "\n"
       "  WENDLE\n"
       "  tab       wendle · home\n"
       "  link      linked with \"wendle\\x1b[31m\" · up 1m15s\n"
       "  policy    all hosts\n"
       "  streams   tcp 1 open, 1 total   fs 0 open, 1 total, 2 dropped\n"
       "\n"
       "  CAPABILITIES  c change\n"
       "  network   net · http\n"
       "  ● shell   ssh via bash -c\n"
       "  ○ kernel  :80 · waiting for wendle\n"
       "  ● folders src ~/src · docs /data/docs read-only\n"
       "  ● morrik  zelk-morrik 1.4.2\n"
       "\n"
       "  RECENT\n"
       "  23:58:45  launched Chromium\n"
       "  23:58:45  attached Microsoft Edge Beta\n"
       "  23:58:45  linked with \"wendle\\x1b[31m\"\n"
       "  23:58:45  Microsoft Edge Beta quit\n"
       "\n"
       "  c capabilities   m share a folder   q quit\n"},
      {"kernel off, closing, width 33",
       [] {
         // Every capability ends up off here, so each row that has a key hint shows it: c on the
         // kernel row, m on the folders row.
         Model m = Base(33);
         m.settings.Folders.clear();
         // From this status the expected kernel row keeps only "port 80 is taken", while the
         // RECENT section keeps the whole message.
         m.dash.apply(
             Ev("status",
                [](flow::Event& e) { e.Message = "kernel services are off: port 80 is taken; try --kernel-port"; }),
             kNow - 75s);
         m.dash.notice = "zelk 1.5.0 is out";
         // Closing swaps the key bar for "closing…"; the rest of the screen is still drawn.
         m.mode = std::string(kClosing);
         return m;
       },
       "zelk · ◌ starting               \n"
       "  BROWSERS\n"
       "  starting…\n"
       "\n"
       "  WENDLE\n"
       "  tab       no tab yet\n"
       "  link      starting · 1m15s\n"
       "  streams   none yet\n"
       "\n"
       "  CAPABILITIES  c change\n"
       "  ○ shell   off\n"
       "  ○ kernel  off: port 80 is taken  c pick a port\n"
       "  ○ folders off  m share one\n"
       "  ○ morrik  disabled\n"
       "\n"
       "  RECENT\n"
       "  23:58:45  kernel services are off: port 80 is taken; try --kernel-port\n"
       "\n"
       "  zelk 1.5.0 is out\n"
       "\n"
       "  closing…\n"},
  });
}

// The pairing view where the URL is cut into pieces, where it stays whole, and once linked, where
// a hint replaces it.
TEST(DashViewTest, PairingView) {
  // A pairing run at the given width and state holding a 60-byte URL: 28 bytes of address and path
  // followed by 32 k's.
  auto pairing = [](int width, std::string state) {
    Model m = Base(width);
    m.dash.pair = true;
    m.dash.apply(Ev("pairing", [](flow::Event& e) { e.URL = "http://127.0.0.1:17117/pair#" + std::string(32, 'k'); }),
                 kNow);
    // Set after the event, so the header and the link line show the state passed in.
    m.dash.state = state;
    // Without folders the pairing view shows a bare "off", since it offers no key to share one.
    m.settings.Folders.clear();
    return m;
  };
  Check({
      {"width 40: the URL in pieces of 26", [&] { return pairing(40, "waiting for wendle"); },
       "zelk · ◌ waiting for wendle            \n"
       "  BROWSER\n"
       "  ● Default browser  paired over loopback · no cdp  hosts wendle\n"
       "\n"
       "  WENDLE\n"
       "  pairing   http://127.0.0.1:17117/pai\n"
       "            r#kkkkkkkkkkkkkkkkkkkkkkkk\n"
       "            kkkkkkkk\n"
       "            opens in the default browser; works once, for 10 minutes\n"
       "  link      waiting for wendle · 1m15s\n"
       "  streams   none yet\n"
       "\n"
       "  CAPABILITIES  restart zelk with flags to change them\n"
       "  ○ shell   off\n"
       "  ○ kernel  :80 · waiting for wendle\n"
       "  ○ folders off\n"
       "  ○ morrik  disabled\n"
       "\n"
       "  ↵ new pairing URL   y copy it   q quit\n"},
      {"width 33: one piece", [&] { return pairing(33, "waiting for wendle"); },
       "zelk · ◌ waiting for wendle     \n"
       "  BROWSER\n"
       "  ● Default browser  paired over loopback · no cdp  hosts wendle\n"
       "\n"
       "  WENDLE\n"
       "  pairing   http://127.0.0.1:17117/pair#kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk\n"
       "            opens in the default browser; works once, for 10 minutes\n"
       "  link      waiting for wendle · 1m15s\n"
       "  streams   none yet\n"
       "\n"
       "  CAPABILITIES  restart zelk with flags to change them\n"
       "  ○ shell   off\n"
       "  ○ kernel  :80 · waiting for wendle\n"
       "  ○ folders off\n"
       "  ○ morrik  disabled\n"
       "\n"
       "  ↵ new pairing URL   y copy it   q quit\n"},
      {"linked, width 0: the URL hidden",
       [&] {
         // Linked hides the URL behind the Enter hint, yet y stays in the key bar because the URL
         // is still held.
         Model m = pairing(0, "linked");
         return m;
       },
       "zelk · ● linked    up 1m15s\n"
       "  BROWSER\n"
       "  ● Default browser  paired over loopback · no cdp  hosts wendle\n"
       "\n"
       "  WENDLE\n"
       "  pairing   ↵ for a URL to pair another wendle\n"
       "  link      linked with \"wendle\" · up 1m15s\n"
       "  streams   none yet\n"
       "\n"
       "  CAPABILITIES  restart zelk with flags to change them\n"
       "  ○ shell   off\n"
       "  ○ kernel  :80 · waiting for wendle\n"
       "  ○ folders off\n"
       "  ○ morrik  disabled\n"
       "\n"
       "  ↵ new pairing URL   y copy it   q quit\n"},
  });
}

TEST(DashViewTest, PairingKeys) {
  // Counts calls to the NewPairing callback, which Enter is expected to trigger.
  int renewed = 0;
  Model m = Base(40);
  m.cfg.NewPairing = [&] { ++renewed; };
  m.dash.pair = true;
  KeyMsg y{.text = "y", .name = "y"};
  KeyMsg enter{.text = "", .name = "enter"};
  auto [m1, c1] = m.Update(Msg(y));
  EXPECT_FALSE(c1) << "no URL yet: nothing to copy";
  EXPECT_TRUE(m1.dash.recent.empty());
  // Set directly, without a pairing event, which is enough for y: pairKey reads only dash.pairURL.
  m1.dash.pairURL = "http://127.0.0.1:17117/pair#k";
  auto [m2, c2] = m1.Update(Msg(y));
  EXPECT_EQ(c2.kind, Cmd::Kind::Clipboard);
  EXPECT_EQ(c2.text, "http://127.0.0.1:17117/pair#k");
  EXPECT_EQ(m2.dash.recent.back().text, "copied the pairing URL");
  // Enter renews through the callback; the command it returns is not checked.
  auto [m3, c3] = m2.Update(Msg(enter));
  EXPECT_EQ(renewed, 1);
  // Base sets no colour, so even with the URL on screen the view carries no escape bytes and
  // pairLink adds no hyperlinks.
  EXPECT_EQ(m3.View().find("\x1b"), std::string::npos) << "no colour: no escapes, no hyperlinks";
}

// The capability editor fresh, with changes pending, asking to confirm, and with the folder input
// open.
TEST(CapsViewTest, Editor) {
  // Opens the capability editor on a model whose run offers net, http, fs and ssh, then lets
  // `keys` act on it.
  auto editor = [](int width, std::function<void(Model&)> keys) {
    Model m = Base(width);
    m.dash.caps = {"net", "http", "fs", "ssh"};
    (void)m.openCaps();
    if (keys) keys(m);
    return m;
  };
  // Sends named keys the way Pressed below does, updating `m` in place.
  auto press = [](Model& m, std::initializer_list<const char*> names) {
    for (const char* n : names) {
      std::string s = n;
      KeyMsg k = s == "space"    ? KeyMsg{.text = " ", .name = "space"}
                 : s.size() == 1 ? KeyMsg{.text = s, .name = s}
                                 : KeyMsg{.text = "", .name = s};
      m = m.Update(Msg(k)).first;
    }
  };
  Check({
      {"fresh, width 0", [&] { return editor(0, nullptr); },
       "zelk · capabilities    nothing pending\n"
       "\n"
       "  THIS MACHINE  what wendle may use here\n"
       "› ● shell   bash -c       wendle can ssh into this machine\n"
       "  ● kernel  :80           <port>.kernel.localhost reaches wendle's servers\n"
       "  ○ morrik  off           wendle can't ask zelk-morrik for tokens\n"
       "\n"
       "  FOLDERS  shared with wendle's kernel\n"
       "  ● src      read-write    ~/src\n"
       "  ● docs     read-only     /data/docs\n"
       "  + add a folder…\n"
       "\n"
       "  ALWAYS OFFERED  net · http\n"
       "\n"
       "  ↵ change the runner: each command wendle runs becomes bash -c <command>\n"
       "    space turns the shell on or off; wendle reaches it over ssh\n"
       "\n"
       "  ↑↓ move   space on/off   ↵ edit   a add folder   esc back\n"},
      {"changes pending on a folder row, width 40",
       [&] { return editor(40, [&](Model& m) {
               // Rows run shell, kernel, morrik, src, docs, then add. j, space turns kernel off;
               // j, j, r makes src read-only; j, space unshares docs: three changes pending and
               // the cursor left on docs.
               press(m, {"j", "space", "j", "j", "r", "j", "space"});
             }); },
       "zelk · capabilities    3 changes pending\n"
       "\n"
       "  THIS MACHINE  what wendle may use here\n"
       "  ● shell   bash -c       wendle can ssh into this machine\n"
       "  ○ kernel  off           wendle's servers aren't reachable from here  changed\n"
       "  ○ morrik  off           wendle can't ask zelk-morrik for tokens\n"
       "\n"
       "  FOLDERS  shared with wendle's kernel\n"
       "  ● src      read-only     ~/src  changed\n"
       "› ○ docs     not shared    /data/docs  changed\n"
       "  + add a folder…\n"
       "\n"
       "  ALWAYS OFFERED  net · http\n"
       "\n"
       "  ↵ edit docs as path[:name][:ro]\n"
       "    /data/docs · space shares or unshares · r read-only · x removes\n"
       "\n"
       "  PENDING  - kernel · folder src read-only · - folder docs\n"
       "           applying relinks wendle: open streams close, the browsers stay up\n"
       "\n"
       "  ↑↓ move   space on/off   ↵ edit   r read-only   x remove   a add folder   s apply   u undo   esc back\n"},
      {"confirmation and message, width 33",
       [&] {
         return editor(33, [&](Model& m) {
           // Kernel off and then q with a change pending asks for confirmation instead of
           // quitting; the message set afterwards is drawn above that question.
           press(m, {"j", "space", "q"});
           m.message = "nothing to apply";
         });
       },
       "zelk · capabilities    1 change pending\n"
       "\n"
       "  THIS MACHINE  what wendle may use here\n"
       "  ● shell   bash -c       wendle can ssh into this machine\n"
       "› ○ kernel  off           wendle's servers aren't reachable from here  changed\n"
       "  ○ morrik  off           wendle can't ask zelk-morrik for tokens\n"
       "\n"
       "  FOLDERS  shared with wendle's kernel\n"
       "  ● src      read-write    ~/src\n"
       "  ● docs     read-only     /data/docs\n"
       "  + add a folder…\n"
       "\n"
       "  ALWAYS OFFERED  net · http\n"
       "\n"
       "  ↵ change the port for <port>.kernel.localhost\n"
       "    space turns kernel services on or off; ports below 1024 need root on macOS and Linux\n"
       "\n"
       "  PENDING  - kernel\n"
       "           applying relinks wendle: open streams close, the browsers stay up\n"
       "\n"
       "  nothing to apply\n"
       "\n"
       "  apply these changes?  y apply   n discard   esc keep editing\n"},
      {"new folder input, no folders",
       [&] {
         return editor(40, [&](Model& m) {
           // Both the settings and the editor's draft are emptied, so FOLDERS holds only the add
           // row; a then opens the folder input even with the cursor on the shell row.
           m.settings.Folders.clear();
           m.caps.draft.Folders.clear();
           press(m, {"a"});
         });
       },
       "zelk · capabilities     nothing pending\n"
       "\n"
       "  THIS MACHINE  what wendle may use here\n"
       "› ● shell   bash -c       wendle can ssh into this machine\n"
       "  ● kernel  :80           <port>.kernel.localhost reaches wendle's servers\n"
       "  ○ morrik  off           wendle can't ask zelk-morrik for tokens\n"
       "\n"
       "  FOLDERS  shared with wendle's kernel\n"
       "  + add a folder…\n"
       "\n"
       "  ALWAYS OFFERED  net · http\n"
       "\n"
       "  ↵ share a folder: path[:name][:ro]\n"
       "  > \x1b[7m~\x1b[0m/path/to/folder[:name][:ro]\n"
       "\n"
       "  tab complete   ↑↓ other matches   ↵ done   esc cancel\n"},
  });
}

// Keys by name: "space", single characters as typed text, else keystroke names.
Model Pressed(Model m, std::initializer_list<const char*> names) {
  // Each key goes through Update; the commands it returns are dropped and only the model is kept.
  for (const char* n : names) {
    std::string s = n;
    KeyMsg k = s == "space"    ? KeyMsg{.text = " ", .name = "space"}
               : s.size() == 1 ? KeyMsg{.text = s, .name = s}
                               : KeyMsg{.text = "", .name = s};
    m = m.Update(Msg(k)).first;
  }
  return m;
}

// The first character of `view` that would drive the terminal rather than
// show: C0 controls but the line feed, DEL, C1 controls, and the
// bidirectional embeddings, overrides and isolates. Empty when none.
std::string RawControl(std::string_view view) {
  for (std::size_t i = 0; i < view.size(); ++i) {
    auto c = static_cast<unsigned char>(view[i]);
    // Past the end these read as 0, so a lead byte at the very end of the view matches none of the
    // multi-byte checks.
    auto next = i + 1 < view.size() ? static_cast<unsigned char>(view[i + 1]) : 0;
    auto third = i + 2 < view.size() ? static_cast<unsigned char>(view[i + 2]) : 0;
    bool raw = (c < 0x20 && c != '\n') || c == 0x7f || (c == 0xc2 && next >= 0x80 && next <= 0x9f) ||
               (c == 0xe2 && next == 0x80 && third >= 0xaa && third <= 0xae) ||
               (c == 0xe2 && next == 0x81 && third >= 0xa6 && third <= 0xa9);
    // The message gives the byte, its offset and the whole view, so a failing EXPECT_EQ shows
    // where the control sits.
    if (raw) return "byte " + std::to_string(c) + " at " + std::to_string(i) + " in:\n" + std::string(view);
  }
  return "";
}

// A folder's name is the last element of a path someone may have made to
// be shown here. Every hostile name below cleans to "ab": each screen that
// shows it must read exactly as for a folder named ab.
TEST(CapsViewTest, FolderNamesReachTheScreenClean) {
  testkit::ScopedEnv home("HOME", "/home/al");
  // Each entry pairs a label for the failure message with a name holding a terminal sequence or a
  // bidirectional character between a and b.
  const std::pair<const char*, std::string> names[] = {
      {"a title change",
       "a\x1b]0;pwned\x07"
       "b"},
      {"a colour", "a\x1b[31mb"},
      {"an eight-bit CSI",
       "a\xc2\x9b"
       "31mb"},
      {"a right-to-left override", "a\u202eb"},
      {"an isolate", "a\u2066b"},
  };
  // The dashboard, the editor on the folder's row (line and detail), and a
  // pending change that names it.
  auto screens = [](const std::string& name) {
    // One folder whose name and path both carry the hostile text; the path lies under HOME, so it
    // is shown from ~.
    Model m = Base(0);
    m.settings.Folders = {{.Path = "/home/al/" + name, .Name = name}};
    std::vector<std::string> out{m.View()};
    (void)m.openCaps();
    // Three j's move from shell past kernel and morrik to the folder's row, whose line and detail
    // the next view shows.
    m = Pressed(m, {"j", "j", "j"});
    out.push_back(m.View());
    // r makes the folder read-only, so a PENDING line names it as well.
    out.push_back(Pressed(m, {"r"}).View());
    return out;
  };
  // The reference screens come from the same steps with the plain name ab.
  const std::vector<std::string> want = screens("ab");
  for (const auto& [what, name] : names) {
    EXPECT_EQ(screens(name), want) << what;
    // The editor's input holds the folder's real path for editing; it
    // shows it without anything that drives the terminal.
    Model m = Base(0);
    m.settings.Folders = {{.Path = "/home/al/" + name, .Name = name}};
    (void)m.openCaps();
    // Enter on the folder's row opens the input holding its path.
    m = Pressed(m, {"j", "j", "j", "enter"});
    ASSERT_TRUE(m.caps.inputOpen()) << what;
    // Without colour the only sequences are the cursor's reverse video.
    std::string view = m.View();
    for (std::string sgr : {"\x1b[7m", "\x1b[0m"}) {
      // Each search starts again from the beginning after an erase, so every copy of the sequence
      // is removed.
      for (auto at = view.find(sgr); at != std::string::npos; at = view.find(sgr)) view.erase(at, sgr.size());
    }
    EXPECT_EQ(RawControl(view), "") << what;
    // The input shows the path from ~ onward, with the a that starts each hostile name.
    EXPECT_NE(view.find("> ~/a"), std::string::npos) << view;
  }
}

// Once the UI has ended its last screen stays in the terminal; it offers no
// keys, since none work any more.
TEST(DashViewTest, TheLastScreenOffersNoKeys) {
  testkit::ScopedEnv home("HOME", "/home/al");
  // Both the dashboard and the pairing view, each holding a pairing URL.
  for (bool pair : {false, true}) {
    Model m = Base(40);
    m.dash.pair = pair;
    m.dash.pairURL = "http://127.0.0.1:17117/pair#k";
    // DoneMsg ends the UI: Update answers with a Quit command, and the screen drawn next is the
    // one left in the terminal.
    auto [done, cmd] = m.Update(Msg(DoneMsg{}));
    EXPECT_EQ(cmd.kind, Cmd::Kind::Quit);
    std::string v = done.View();
    EXPECT_EQ(v.find("quit"), std::string::npos) << v;
    EXPECT_EQ(v.find("↵"), std::string::npos) << v;
    EXPECT_EQ(v.find("works once"), std::string::npos) << "the session's URL is gone with it:\n" << v;
    // Base offers no morrik capability, so its disabled row is the last capability row; with
    // nothing logged, no notice and no footer, that row closes the screen.
    EXPECT_TRUE(v.ends_with("  ○ morrik  disabled\n")) << "the screen ends with its last row:\n" << v;
  }
}

}  // namespace
}  // namespace zelk::tui
