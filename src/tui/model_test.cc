/*
 * Drives the Model through Update with key presses and messages and checks its mode, returned
 * command, callbacks and screens. Picker builds a model that opens in the picker with given rows;
 * Press from the fixtures feeds keys in order and returns the model and a command; Calls records
 * Start and Stop so the tests see what reached the run. The tests cover quitting and ending,
 * message handling in every mode, styles, text helpers, picker selection and folding, the profile
 * chooser, and inputs that fit the window.
 */
#include "tui/model.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/text.h"
#include "tui/text.h"
#include "tui/fixtures_test.h"

namespace zelk::tui {
namespace {

using testing::Calls;
using testing::Electron;
using testing::Headless;
using testing::Installed;
using testing::Pair;
using testing::Press;
using testing::Running;
using testing::TestConfig;
using testing::TolvarRow;

Model Picker(Calls* calls, std::vector<browser::Entry> rows,
             std::map<std::string, std::vector<std::string>> profiles = {}) {
  // profiles maps an entry id to the existing profile names the chooser will list for that
  // browser.
  Config cfg = TestConfig(calls, std::move(profiles));
  // Setting Entries makes New skip discovery and start in the picker.
  cfg.Entries = std::move(rows);
  return New(std::move(cfg));
}

// Choices are compared by id only, in their order.
std::vector<std::string> IDs(const std::vector<browser::Entry>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.ID);
  return out;
}

TEST(ModelTest, QuitAndEndTransitions) {
  struct Case {
    const char* name;
    bool entries;  // start in the picker
    std::vector<std::string> keys;
    std::string wantMode;
    bool wantQuit;
  };
  // No case starts a run, so every case that ends in done must show an empty screen and carry no
  // error. q quits everywhere except the new-profile input, which the keys p, down and enter open
  // and where only ctrl+c ends the UI.
  const Case cases[] = {
      {"q while the list is awaited ends at once", false, {"q"}, "done", true},
      {"other keys wait", false, {"j", "enter", "Q"}, "discover", false},
      {"ctrl+c while waiting", false, {"ctrl+c"}, "done", true},
      {"q in the picker", true, {"q"}, "done", true},
      {"esc in the picker", true, {"esc"}, "done", true},
      {"q in the profile chooser goes back", true, {"p", "q"}, "pick", false},
      {"ctrl+c in the profile chooser ends", true, {"p", "ctrl+c"}, "done", true},
      {"ctrl+c in the new-profile input ends", true, {"p", "down", "enter", "ctrl+c"}, "done", true},
      {"q typed into the new-profile input is text", true, {"p", "down", "enter", "q"}, "new-profile", false},
  };
  for (const Case& c : cases) {
    Calls calls;
    Model m = c.entries ? Picker(&calls, {Installed("chrome", "Google Chrome")}) : New(TestConfig(&calls));
    auto [got, cmd] = Press(m, c.keys);
    EXPECT_EQ(got.mode, c.wantMode) << c.name;
    EXPECT_EQ(cmd.kind == Cmd::Kind::Quit, c.wantQuit) << c.name;
    if (c.wantMode == "done") {
      EXPECT_EQ(got.View(), "") << c.name << ": no run was started, so the last screen is empty";
      EXPECT_FALSE(got.Err()) << c.name;
    }
  }
}

TEST(ModelTest, DashboardQuitStopsTheRunOnceAndWaitsForItsEnd) {
  Calls calls;
  // Enter on the only row starts the run: Start is called once and the first one-second tick is
  // returned as the command.
  auto [m, cmd] = Press(Picker(&calls, {Installed("chrome", "Google Chrome")}), {"enter"});
  ASSERT_EQ(m.mode, "dashboard");
  ASSERT_EQ(calls.started.size(), 1u);
  EXPECT_EQ(cmd.kind, Cmd::Kind::Timer) << "the dashboard's clock starts";
  EXPECT_EQ(cmd.after, std::chrono::seconds(1));

  // The first ctrl+c calls Stop and moves to closing with no command, because the program must
  // stay up until the run reports its end.
  auto [closing, c1] = Press(m, {"ctrl+c"});
  EXPECT_EQ(closing.mode, "closing");
  EXPECT_EQ(calls.stops, 1);
  EXPECT_FALSE(c1);
  auto [still, c2] = Press(closing, {"ctrl+c", "q"});
  EXPECT_EQ(still.mode, "closing");
  EXPECT_EQ(calls.stops, 1) << "a second ctrl+c does nothing";
  EXPECT_FALSE(c2);
  // The clock keeps running while closing.
  auto [ticked, tc] = still.Update(Msg(tickMsg{}));
  EXPECT_EQ(tc.kind, Cmd::Kind::Timer);

  base::Error runErr = base::Error::New("the browser went away");
  // The run's error given in DoneMsg is what Err() reports, and only now does the program get its
  // Quit.
  auto [done, dc] = ticked.Update(Msg(DoneMsg{runErr}));
  EXPECT_EQ(done.mode, "done");
  EXPECT_EQ(dc.kind, Cmd::Kind::Quit);
  EXPECT_EQ(done.Err(), runErr);
  EXPECT_EQ(done.View(), done.dashView()) << "after a run the final screen is the dashboard";

  // With no Stop set the UI stays closing until DoneMsg.
  Config cfg = TestConfig(nullptr);
  cfg.Entries = std::vector<browser::Entry>{Installed("chrome", "Google Chrome")};
  auto [unset, uc] = Press(New(cfg), {"enter", "q"});
  EXPECT_EQ(unset.mode, "closing");
}

TEST(ModelTest, DoneInThePickerEndsWithAnEmptyScreen) {
  Calls calls;
  // DoneMsg also ends the picker; since no run was started, went is false and the last screen is
  // empty.
  auto [m, cmd] = Picker(&calls, {Installed("chrome", "Google Chrome")}).Update(Msg(DoneMsg{}));
  EXPECT_EQ(m.mode, "done");
  EXPECT_EQ(cmd.kind, Cmd::Kind::Quit);
  EXPECT_EQ(m.View(), "");
}

TEST(ModelTest, TicksOnlyRunOnTheClockScreens) {
  struct Case {
    std::string mode;
    bool again;
  };
  // Only dashboard, caps and closing answer a tick with a new timer.
  for (const Case& c : {Case{"discover", false}, Case{"pick", false}, Case{"profile", false}, Case{"dashboard", true},
                        Case{"caps", true}, Case{"closing", true}, Case{"done", false}}) {
    Model m = New(TestConfig(nullptr));
    m.mode = c.mode;
    auto [next, cmd] = m.Update(Msg(tickMsg{}));
    EXPECT_EQ(cmd.kind == Cmd::Kind::Timer, c.again) << c.mode;
  }
}

TEST(ModelTest, EntriesArriveAndMessagesUpdateInEveryMode) {
  Model m = New(TestConfig(nullptr));
  EXPECT_EQ(m.mode, "discover");
  auto [picked, c] = m.Update(Msg(EntriesMsg{{Installed("chrome", "Google Chrome")}}));
  EXPECT_EQ(picked.mode, "pick");
  EXPECT_EQ(picked.entries.size(), 1u);
  // What discovery could not read is said under the rows it could.
  const std::string unread = "could not read 40 running processes: browsers among them are not listed";
  // This update starts from the waiting model, so the notice is shown under the rows of the new
  // picker; the model built without a notice shows none.
  auto [told, tc] = m.Update(Msg(EntriesMsg{{Installed("chrome", "Google Chrome")}, unread}));
  EXPECT_NE(told.pickView().find(unread), std::string::npos) << told.pickView();
  EXPECT_EQ(picked.pickView().find("could not read"), std::string::npos);
  // An empty but present list starts the picker at once.
  Config cfg = TestConfig(nullptr);
  cfg.Entries = std::vector<browser::Entry>{};
  EXPECT_EQ(New(cfg).mode, "pick");

  // Run events reach the dashboard record before any run started.
  flow::Event ev;
  ev.Kind = "linked";
  // Run events and notices are applied in the picker too, before any run started.
  auto [linked, lc] = picked.Update(Msg(EventMsg(ev)));
  EXPECT_EQ(linked.dash.state, "linked");
  auto [noticed, nc] = linked.Update(Msg(NoticeMsg{"a newer zelk is out"}));
  EXPECT_EQ(noticed.dash.notice, "a newer zelk is out");
  auto [sized, sc] = noticed.Update(Msg(WindowSizeMsg{80, 24}));
  EXPECT_EQ(sized.width, 80);
  EXPECT_EQ(sized.height, 24);
  // A message of no known kind changes nothing.
  auto [same, oc] = sized.Update(Msg(42));
  EXPECT_EQ(same.mode, "pick");
  EXPECT_FALSE(oc);
}

TEST(ModelTest, ColourQueryAndStyles) {
  Config cfg = TestConfig(nullptr);
  // Without colour Init returns an empty command, which tests false.
  EXPECT_FALSE(New(cfg).Init()) << "no query without colour";
  Model plain = New(cfg);
  auto [still, c] = plain.Update(Msg(BackgroundColorMsg{255, 255, 255}));
  EXPECT_TRUE(still.st.good.Empty()) << "without colour every style stays empty";

  cfg.Color = true;
  Model m = New(cfg);
  EXPECT_EQ(m.Init().kind, Cmd::Kind::QueryBackground);
  EXPECT_TRUE(m.dark);
  EXPECT_EQ(m.st.good.fg, Color::ANSI(10));
  EXPECT_TRUE(m.st.faint.faint);
  // A white answer switches the model to light and rebuilds the styles: good moves from ANSI 10 to
  // 2, faint from the faint attribute to a hex colour.
  auto [light, lc] = m.Update(Msg(BackgroundColorMsg{255, 255, 255}));
  EXPECT_FALSE(light.dark);
  EXPECT_EQ(light.st.good.fg, Color::ANSI(2));
  EXPECT_FALSE(light.st.faint.faint);
  EXPECT_EQ(light.st.faint.fg, Color::Hex("#57606a"));
  EXPECT_EQ(light.st.row.bg, Color::Hex("#dce9f8"));
  // newStyles without colour leaves all eleven styles empty whatever the darkness.
  styles off = newStyles(false, false);
  for (const Style* s : {&off.title, &off.faint, &off.cursor, &off.selected, &off.good, &off.warn, &off.bad,
                         &off.accent, &off.section, &off.key, &off.row}) {
    EXPECT_TRUE(s->Empty());
  }
}

TEST(ModelTest, KeyNamesAreCaseSensitiveAndPastesAreNotKeys) {
  Calls calls;
  Model m = Picker(&calls, {Installed("chrome", "Google Chrome")});
  // The names are compared exactly: Q does not quit, and a paste whose text is q is named "paste",
  // so only the plain q key ends the picker.
  EXPECT_EQ(m.Update(Msg(KeyMsg{"Q", "Q", false})).first.mode, "pick");
  EXPECT_EQ(m.Update(Msg(KeyMsg{"q", "paste", true})).first.mode, "pick");
  EXPECT_EQ(m.Update(Msg(KeyMsg{"q", "q", false})).first.mode, "done");
}

TEST(HelpersTest, TextOperations) {
  EXPECT_EQ(shortVersion("131.0.6778.86"), "131.0");
  EXPECT_EQ(shortVersion("131"), "131");
  EXPECT_EQ(shortVersion("120.0"), "120.0");
  EXPECT_EQ(shortVersion(""), "");
  // The cases show majorVersion keeping one part of a four-part version and two parts of a
  // three-part one.
  EXPECT_EQ(majorVersion("131.0.6778.86"), "131");
  EXPECT_EQ(majorVersion("28.1.0"), "28.1");
  EXPECT_EQ(majorVersion("99.0.1"), "99.0");
  EXPECT_EQ(majorVersion("beta.2"), "beta");
  EXPECT_EQ(majorVersion(""), "");

  const std::pair<std::string, std::string> hosts[] = {
      {"http://127.0.0.1:9222", ":9222"},
      {"http://localhost:9222/json/version", ":9222"},
      {"127.0.0.1:9222", ":9222"},
      {"http://10.0.0.5:9222/", "10.0.0.5:9222"},
      {"https://example.test", "example.test"},
      {"http://127.0.0.1", "127.0.0.1"},
      {"http://127.0.0.2:9222", "127.0.0.2:9222"},
  };
  for (const auto& [in, want] : hosts) EXPECT_EQ(hostPort(in), want) << in;

  EXPECT_EQ(andList({}), "");
  EXPECT_EQ(andList({"a"}), "a");
  EXPECT_EQ(andList({"a", "b"}), "a and b");
  EXPECT_EQ(andList({"a", "b", "c"}), "a, b and c");
  EXPECT_EQ(joinNonEmpty({"", "a", "", "b"}), "a · b");

  TextInput in = newInput();
  EXPECT_EQ(in.placeholder, "profile name");
  EXPECT_EQ(in.charLimit, 64);
  EXPECT_EQ(in.width, 32);
}

TEST(HelpersTest, UsedAgo) {
  using namespace std::chrono;
  // Noon keeps each whole-day step back well inside its calendar day.
  Time now = sys_days(year(2026) / 3 / 14) + hours(12);
  // The boundaries: 0 days is today, 1 yesterday, 2 to 13 in days, 14 to 59 in weeks (59 days
  // gives 8 weeks), 60 and more in months (90 days gives 3). A moment in the future counts as
  // today.
  const std::pair<int, std::string> cases[] = {
      {0, "used today"},         {1, "used yesterday"},    {2, "used 2 days ago"},   {13, "used 13 days ago"},
      {14, "used 2 weeks ago"},  {20, "used 2 weeks ago"}, {59, "used 8 weeks ago"}, {60, "used 2 months ago"},
      {90, "used 3 months ago"}, {-1, "used today"},
  };
  for (const auto& [days, want] : cases) EXPECT_EQ(usedAgo(now, now - days * 24h), want) << days;
}

TEST(HelpersTest, SplitAndQuoteRunnerWords) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  // Words split on any whitespace; quotes group text and join with unquoted text next to them, so
  // "pre'fix 'post" is one word, while a backslash is kept as an ordinary character.
  const Case cases[] = {
      {"bash -c", {"bash", "-c"}},
      {"  bash \t -c\n", {"bash", "-c"}},
      {"'my tool' --x", {"my tool", "--x"}},
      {"a ''", {"a", ""}},
      {"pre'fix 'post", {"prefix post"}},
      {"say \"it's\"", {"say", "it's"}},
      {"a\\ b", {"a\\", "b"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    auto got = splitArgv(c.text);
    ASSERT_TRUE(got.ok()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // A quote left open, at the start, in the middle or at the end, is refused with the same
  // message.
  for (std::string bad : {"'open", "a \"b", "x'"}) {
    auto got = splitArgv(bad);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.error().Text(), "the runner has an unclosed quote");
  }
  EXPECT_EQ(quoteArgv({"bash", "-c"}), "bash -c");
  EXPECT_EQ(quoteArgv({"my tool"}), "'my tool'");
  // A single quote inside a word is written as a closing quote, a double-quoted single quote and a
  // reopening quote, which splitArgv reads back as the single quote.
  EXPECT_EQ(quoteArgv({"it's"}), "'it'\"'\"'s'");
  EXPECT_EQ(quoteArgv({""}), "''");
  // What quoteArgv shows, splitArgv reads back.
  std::vector<std::string> words = {"a b", "it's", "", "x\"y"};
  EXPECT_EQ(*splitArgv(quoteArgv(words)), words);
}

TEST(HelpersTest, HomeFolderOperations) {
  // HOME is saved and restored at the end, so the test leaves the environment as it found it for
  // later tests.
  const char* old = std::getenv("HOME");
  std::string saved = old ? old : "";
  ::setenv("HOME", "/home/al", 1);
  EXPECT_EQ(tilde("/home/al"), "~");
  EXPECT_EQ(tilde("/home/al/x/y"), "~/x/y");
  // tilde only replaces the home folder when it ends at a path boundary, so a longer folder name
  // sharing its prefix is left alone.
  EXPECT_EQ(tilde("/home/alex"), "/home/alex");
  EXPECT_EQ(tilde("/opt/x"), "/opt/x");
  EXPECT_EQ(expandHome("~"), "/home/al");
  EXPECT_EQ(expandHome("~/src"), "/home/al/src");
  // expandHome only expands a bare "~" or a leading "~/", never "~name" or a "~" later in the
  // path.
  EXPECT_EQ(expandHome("~al/src"), "~al/src");
  EXPECT_EQ(expandHome("/x/~"), "/x/~");
  ::setenv("HOME", "", 1);
  // With HOME empty neither helper changes its text.
  EXPECT_EQ(expandHome("~/src"), "~/src");
  EXPECT_EQ(tilde("/home/al"), "/home/al");
  if (old) ::setenv("HOME", saved.c_str(), 1);
  else ::unsetenv("HOME");

  EXPECT_TRUE(editorControls("fs"));
  EXPECT_TRUE(editorControls("morrik-seal"));
  EXPECT_FALSE(editorControls("cdp"));
}

TEST(HelpersTest, LayoutOperations) {
  Model m = New(TestConfig(nullptr));
  // With no known width the two sides are four spaces apart; at width 20 they come to 19 cells (2
  // + 15 + 2); at width 6 they keep four spaces rather than fewer.
  EXPECT_EQ(m.spread("ab", "cd"), "ab    cd");
  m.width = 20;
  EXPECT_EQ(m.spread("ab", "cd"), "ab" + std::string(15, ' ') + "cd");
  m.width = 6;
  EXPECT_EQ(m.spread("ab", "cd"), "ab    cd") << "never fewer than 4";
  // Fields are indented two cells with the label padded to ten cells; key bars are indented two
  // cells with three spaces between pairs.
  EXPECT_EQ(m.field("peer", "x"), "  peer      x");
  EXPECT_EQ(m.keyBar({{"q", "quit"}, {"c", "caps"}}), "  q quit   c caps");
  EXPECT_EQ(m.sectionLine("Running", ""), "  Running");
  EXPECT_EQ(m.sectionLine("Running", "attach"), "  Running  attach");
  EXPECT_EQ(m.logText(3, "x"), "x");
}

// ---- Picker ----

TEST(PickerTest, LastLaunchMovesToTheFront) {
  Calls calls;
  Config cfg = TestConfig(&calls);
  // The last launched browser moves to the front while the others keep their order.
  cfg.Last = browser::Last{"edge", ""};
  cfg.Entries = std::vector<browser::Entry>{Installed("chrome", "Google Chrome"), Installed("chromium", "Chromium"),
                                            Installed("edge", "Microsoft Edge")};
  Model m = New(cfg);
  EXPECT_EQ(IDs(m.entries), (std::vector<std::string>{"edge", "chrome", "chromium"}));
  EXPECT_EQ(m.last, "edge");

  // The installed browser last launched still runs on its profile: the
  // running row stands for it.
  cfg.Last = browser::Last{"chrome", "work"};
  cfg.Entries = std::vector<browser::Entry>{
      Installed("chrome", "Google Chrome"),
      Running("9333", "Chrome", "http://127.0.0.1:9333", "/home/u/.config/zelk/wendle-profiles/work")};
  Model r = New(cfg);
  EXPECT_EQ(r.last, "cdp:9333");
  EXPECT_EQ(r.entries[0].ID, "cdp:9333");
  EXPECT_EQ(r.order, (std::vector<group>{0, 1}));
}

TEST(PickerTest, LastProfileIsPreselectedOnlyWhenItExists) {
  struct Case {
    const char* name;
    std::string lastProfile, flag;
    std::vector<std::string> existing;
    std::string want;  // "" for none
  };
  // A last profile is preselected only when it still exists, is not the browser's default name,
  // and no --profile flag was given.
  const Case cases[] = {
      {"existing profile", "work", "", {"work"}, "work"},
      {"missing profile", "work", "", {}, ""},
      {"the default name", "chrome", "", {"chrome"}, ""},
      {"a --profile flag wins", "work", "other", {"work"}, ""},
  };
  for (const Case& c : cases) {
    Config cfg = TestConfig(nullptr, {{"chrome", c.existing}});
    cfg.Last = browser::Last{"chrome", c.lastProfile};
    cfg.Profile = c.flag;
    cfg.Entries = std::vector<browser::Entry>{Installed("chrome", "Google Chrome")};
    Model m = New(cfg);
    auto it = m.profiles.find("chrome");
    EXPECT_EQ(it == m.profiles.end() ? "" : it->second, c.want) << c.name;
  }
}

TEST(PickerTest, GroupsOrderAndFolding) {
  // Only headless browsers and Electron apps: both unfolded, headless first,
  // and the cursor on the first entry, not a fold row.
  Model m = Picker(nullptr, {Electron("slack", "Slack"), Headless("9229", "http://127.0.0.1:9229")});
  // When only the headless and app groups exist both open, headless first; item 0 is a fold row,
  // so the cursor starts on item 1, the first entry.
  EXPECT_EQ(m.order, (std::vector<group>{4, 5}));
  EXPECT_TRUE(m.open[4]);
  EXPECT_TRUE(m.open[5]);
  EXPECT_EQ(m.cursor, 1);
  EXPECT_EQ(m.items()[1], (item{0, 4}));

  // A running browser and an app: the app's group stays folded.
  Model r = Picker(nullptr, {Running("9222", "Chrome", "http://127.0.0.1:9222"), Electron("slack", "Slack")});
  EXPECT_EQ(r.order, (std::vector<group>{0, 5}));
  EXPECT_FALSE(r.open[5]);
  EXPECT_EQ(r.items().size(), 2u);

  // Folding the group the cursor is in puts it on the fold row; folding
  // another keeps it on the same item.
  Model f = Picker(nullptr, {Running("9222", "Chrome", "http://127.0.0.1:9222"), Electron("slack", "Slack"),
                             Headless("9229", "http://127.0.0.1:9229")});
  // e and h unfold the app and headless groups, giving five items; four downs then reach the app
  // entry, the last of them.
  auto [unfolded, c1] = Press(f, {"e", "h"});
  ASSERT_EQ(unfolded.items().size(), 5u);
  EXPECT_EQ(unfolded.cursor, 0);
  auto [onApp, c2] = Press(unfolded, {"down", "down", "down", "down"});
  EXPECT_EQ(onApp.items()[static_cast<std::size_t>(onApp.cursor)], (item{2, 5}));
  // Folding the headless group shifts positions, but the cursor follows its item rather than its
  // position.
  auto [folded, c3] = Press(onApp, {"h"});
  EXPECT_EQ(folded.items()[static_cast<std::size_t>(folded.cursor)], (item{2, 5}))
      << "same item after folding another group";
  auto [own, c4] = Press(folded, {"e"});
  EXPECT_EQ(own.items()[static_cast<std::size_t>(own.cursor)], (item{-1, 5})) << "on its own fold row";
  // "enter" on a fold row with nothing selected unfolds it.
  auto [again, c5] = Press(own, {"enter"});
  EXPECT_TRUE(again.open[5]);
  EXPECT_EQ(again.mode, "pick");

  // "e" with no app listed does nothing.
  Model none = Picker(nullptr, {Installed("chrome", "Google Chrome")});
  auto [same, c6] = Press(none, {"e"});
  EXPECT_EQ(same.items(), none.items());
  EXPECT_FALSE(same.open.contains(5));
}

TEST(PickerTest, ChoiceChecks) {
  struct Case {
    const char* name;
    std::vector<browser::Entry> rows;
    std::vector<std::string> keys;
    std::string message;               // the refusal, or "" when the run starts
    std::vector<std::string> started;  // the choice's entry ids
  };
  // The refusals checked: an empty list; the tolvar row chosen by enter alone before the cursor
  // moved; the default browser with another; an app as the first selected row, which is the host.
  // Selection order decides the host: selecting the app and then the installed browser is refused,
  // while the other order starts with the app as an extra.
  const Case cases[] = {
      {"empty list",
       {},
       {"enter"},
       "no browser to control: run `zelk open` to link wendle in your everyday browser",
       {}},
      {"tolvar row is never picked for you",
       {TolvarRow("/nonexistent/tolvar"), Installed("chrome", "Google Chrome")},
       {"enter"},
       "ZELK tolvar's profile is never picked for you; move to it, or select it with space",
       {}},
      {"tolvar row after moving away and back",
       {TolvarRow("/nonexistent/tolvar"), Installed("chrome", "Google Chrome")},
       {"down", "up", "enter"},
       "",
       {"tolvar"}},
      {"tolvar row selected",
       {TolvarRow("/nonexistent/tolvar"), Installed("chrome", "Google Chrome")},
       {"space", "enter"},
       "",
       {"tolvar"}},
      {"default browser with another",
       {Running("9222", "Chrome", "http://127.0.0.1:9222"), Pair()},
       {"space", "down", "space", "enter"},
       "your default browser links without cdp, so it can't go with other browsers",
       {}},
      {"electron app as host",
       {Installed("chrome", "Google Chrome"), Electron("slack", "Slack")},
       {"e", "down", "down", "space", "up", "up", "space", "enter"},
       "Slack is an Electron app and can't host wendle; select it with space as an extra browser",
       {}},
      {"electron app as extra",
       {Installed("chrome", "Google Chrome"), Electron("slack", "Slack")},
       {"space", "e", "down", "down", "space", "enter"},
       "",
       {"chrome", "electron:slack"}},
      {"enter on a fold row with a selection starts",
       {Installed("chrome", "Google Chrome"), Electron("slack", "Slack")},
       {"space", "down", "enter"},
       "",
       {"chrome"}},
      {"the highlighted row alone",
       {Installed("chrome", "Google Chrome"), Installed("edge", "Microsoft Edge")},
       {"down", "enter"},
       "",
       {"edge"}},
  };
  for (const Case& c : cases) {
    Calls calls;
    auto [m, cmd] = Press(Picker(&calls, c.rows), c.keys);
    EXPECT_EQ(m.message, c.message) << c.name;
    // A refusal leaves the picker with no Start call and went false; a start moves to the
    // dashboard with exactly one Start holding the expected ids in order.
    if (c.started.empty()) {
      EXPECT_EQ(m.mode, "pick") << c.name;
      EXPECT_TRUE(calls.started.empty()) << c.name;
      EXPECT_FALSE(m.went) << c.name;
    } else {
      EXPECT_EQ(m.mode, "dashboard") << c.name;
      ASSERT_EQ(calls.started.size(), 1u) << c.name;
      EXPECT_EQ(IDs(calls.started[0].Entries), c.started) << c.name;
      EXPECT_TRUE(m.went);
    }
  }
}

TEST(PickerTest, RefusalsClearAtTheNextKey) {
  // The empty-list refusal is shown, and any next key clears it.
  auto [m, c] = Press(Picker(nullptr, {}), {"enter"});
  EXPECT_FALSE(m.message.empty());
  EXPECT_TRUE(Press(m, {"x"}).first.message.empty());
}

TEST(PickerTest, SelectingAndTheNote) {
  browser::Entry blocked = Installed("vivaldi", "Vivaldi");
  blocked.installed->DebugSupport = "disabled";
  Model m = Picker(nullptr, {Installed("chrome", "Google Chrome"), Installed("edge", "Microsoft Edge"), blocked});
  // Selection keeps the order rows were selected in, and unselecting one leaves the rest in their
  // order.
  auto [two, c1] = Press(m, {"space", "down", "space"});
  EXPECT_EQ(two.selected, (std::vector<std::string>{"chrome", "edge"}));
  auto [one, c2] = Press(two, {"up", "space"});
  EXPECT_EQ(one.selected, (std::vector<std::string>{"edge"})) << "the others keep their order";
  // A browser whose debugging support is disabled cannot be selected: the selection is unchanged
  // and the note says why.
  auto [refused, c3] = Press(one, {"down", "down", "space"});
  EXPECT_EQ(refused.selected, (std::vector<std::string>{"edge"}));
  EXPECT_EQ(refused.note, "Vivaldi blocks remote debugging, so it can't be picked");
}

TEST(PickerTest, GoingHandsTheChoiceWithItsProfilesToTheRun) {
  Calls calls;
  Model m = Picker(&calls, {Installed("chrome", "Google Chrome"), Running("9222", "Chrome", "http://127.0.0.1:9222")},
                   {{"chrome", {"work"}}});
  // In the chooser, down moves from the default row to work and enter stores it for that browser.
  auto [chosen, c0] = Press(m, {"p", "down", "enter"});
  ASSERT_EQ(chosen.profiles["chrome"], "work");
  auto [running, cmd] = Press(chosen, {"space", "down", "space", "enter"});
  ASSERT_EQ(calls.started.size(), 1u);
  const Choice& c = calls.started[0];
  // The run receives the entries in selection order and a profile only for the launched browser;
  // the running row has none.
  EXPECT_EQ(IDs(c.Entries), (std::vector<std::string>{"chrome", "cdp:9222"}));
  EXPECT_EQ(c.Profiles, (std::map<std::string, std::string>{{"chrome", "work"}}));
  EXPECT_EQ(running.dash.state, "starting");
  EXPECT_FALSE(running.dash.pair);
  EXPECT_EQ(cmd.kind, Cmd::Kind::Timer);

  Calls pc;
  // Picking the default browser row starts a run that shows the pairing view and carries no
  // profiles.
  auto [paired, c1] = Press(Picker(&pc, {Pair()}), {"enter"});
  EXPECT_TRUE(paired.dash.pair) << "the pairing view shows";
  ASSERT_EQ(pc.started.size(), 1u);
  EXPECT_TRUE(pc.started[0].Profiles.empty());
}

// ---- Profile chooser ----

TEST(ProfileTest, OpeningOnRowsThatHaveNoProfiles) {
  struct Case {
    const char* name;
    browser::Entry row;
    std::string message;
  };
  // Rows that zelk does not launch refuse the chooser with a message and stay in the picker.
  const Case cases[] = {
      {"running browser", Running("9222", "Chrome", "http://127.0.0.1:9222"),
       "profiles are for browsers zelk launches; Chrome is not one"},
      {"electron app", Electron("slack", "Slack"), "profiles are for browsers zelk launches; Slack is not one"},
      {"tolvar row", TolvarRow("/nonexistent"),
       "ZELK tolvar's profile is used as it is; it has no ZELK profiles to choose"},
  };
  for (const Case& c : cases) {
    auto [m, cmd] = Press(Picker(nullptr, {c.row}), {"p"});
    EXPECT_EQ(m.mode, "pick") << c.name;
    EXPECT_EQ(m.message, c.message) << c.name;
  }
}

TEST(ProfileTest, RowsChoosingAndReopening) {
  Model m = Picker(nullptr, {Installed("chrome", "Google Chrome")}, {{"chrome", {"chrome", "test", "work"}}});
  auto [open, c0] = Press(m, {"p"});
  EXPECT_EQ(open.mode, "profile");
  // The chooser lists the default name first, then the existing profiles, then "new profile…"; the
  // cursor moves within rows 0 to 3.
  EXPECT_EQ(open.prof.rows, (std::vector<std::string>{"chrome", "test", "work", "new profile…"}));
  EXPECT_EQ(open.prof.cursor, 0);

  auto [chosen, c1] = Press(open, {"down", "down", "enter"});
  EXPECT_EQ(chosen.mode, "pick");
  EXPECT_EQ(chosen.profiles["chrome"], "work");
  EXPECT_EQ(Press(chosen, {"p"}).first.prof.cursor, 2) << "reopening puts the cursor on the chosen profile";

  // Choosing the default row again removes the stored choice instead of storing the default name.
  auto [back, c2] = Press(chosen, {"p", "up", "up", "enter"});
  EXPECT_FALSE(back.profiles.contains("chrome")) << "choosing the default removes the choice";

  auto [kept, c3] = Press(chosen, {"p", "up", "esc"});
  EXPECT_EQ(kept.profiles["chrome"], "work") << "esc stores nothing";
  // The cursor stays within the rows.
  EXPECT_EQ(Press(open, {"up"}).first.prof.cursor, 0);
  EXPECT_EQ(Press(open, {"down", "down", "down", "down", "down"}).first.prof.cursor, 3);
}

TEST(ProfileTest, DefaultNameFromTheFlagOrTheID) {
  Config cfg = TestConfig(nullptr);
  cfg.Entries = std::vector<browser::Entry>{Installed("chrome:beta", "Chrome Beta")};
  auto [m, c] = Press(New(cfg), {"p"});
  // With no flag the default name comes from the id, with ':' becoming '-' as the case shows; with
  // --profile the default row stores the flag's name even when chosen.
  EXPECT_EQ(m.prof.def, "chrome-beta");
  cfg.Profile = "mine";
  auto [f, fc] = Press(New(cfg), {"p", "enter"});
  EXPECT_EQ(f.profiles["chrome:beta"], "mine") << "with --profile even the default is stored";
}

TEST(ProfileTest, NewProfileInput) {
  Model m = Picker(nullptr, {Installed("chrome", "Google Chrome")});
  auto [typing, blink] = Press(m, {"p", "down", "enter"});
  EXPECT_EQ(typing.mode, "new-profile");
  EXPECT_TRUE(typing.prof.input.Focused());
  EXPECT_EQ(blink.kind, Cmd::Kind::Timer) << "the cursor blinks";

  struct Case {
    const char* name;
    std::string typed;
    std::string stored;  // "" when refused
  };
  // Names are cut to 64 characters, then trimmed, and may hold only letters, digits, '.', '_' and
  // '-', not starting with a dot or dash and with no two dots in a row.
  const Case cases[] = {
      {"plain", "dev", "dev"},
      {"trimmed", "  dev.2_x-y  ", "dev.2_x-y"},
      {"bad character", "my profile/x", ""},
      {"starts with a dot", ".dev", ""},
      {"starts with a dash", "-dev", ""},
      {"two dots", "a..b", ""},
      {"limited to 64 characters", std::string(65, 'a'), std::string(64, 'a')},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    Model t = typing;
    // Pasting sends the whole name as one message to the open input.
    auto [in, ic] = t.Update(Msg(KeyMsg{c.typed, "paste", true}));
    auto [done, dc] = Press(in, {"enter"});
    if (c.stored.empty()) {
      EXPECT_EQ(done.mode, "new-profile") << c.name;
      // The expected refusal quotes the value after the same cut to 64 characters and trimming.
      std::string value(base::TrimSpace(std::string(c.typed).substr(0, 64)));
      EXPECT_EQ(done.message, base::Quote(value) + " is not a profile name: use letters, digits, '.', '_' and '-'")
          << c.name;
      // The message stays while the user types, until esc.
      auto [more, mc] = Press(done, {"x"});
      EXPECT_FALSE(more.message.empty()) << c.name;
      auto [esc, ec] = Press(more, {"esc"});
      EXPECT_EQ(esc.mode, "profile") << c.name;
      EXPECT_TRUE(esc.message.empty()) << c.name;
    } else {
      EXPECT_EQ(done.mode, "pick") << c.name;
      EXPECT_EQ(done.profiles["chrome"], c.stored) << c.name;
    }
  }

  // esc keeps the typed text for the next "new profile…".
  auto [esc, c1] = Press(typing, {"a", "b", "esc"});
  auto [reopened, c2] = Press(esc, {"enter"});
  EXPECT_EQ(reopened.prof.input.Value(), "ab");
}

// However narrow the window, an open input fits on its line with its
// cursor: the line that holds the cursor is no wider than the window,
// whether the window narrows while the input is open or the input opens in
// a narrow window, and the input grows back with the window.
TEST(ModelTest, InputsFitTheWindowWithTheirCursor) {
  // The cursor's escape sequence marks the cursor cell, so the line holding it is the input's
  // line.
  const std::string cursor = "\x1b[7m";
  // Returns the whole line around the first cursor mark, or an empty string when no cursor shows.
  auto cursorLine = [&](const Model& m) {
    std::string view = m.View();
    std::size_t at = view.find(cursor);
    if (at == std::string::npos) return std::string();
    std::size_t start = view.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    return view.substr(start, view.find('\n', at) - start);
  };
  struct Case {
    const char* what;
    std::vector<std::string> open;  // keys that open the input
  };
  // Enter on the only row starts the run and a opens the folder input on the dashboard; p, down
  // and enter open the profile name input.
  const Case cases[] = {
      {"the folder input", {"enter", "a"}},
      {"the profile name input", {"p", "down", "enter"}},
  };
  for (const Case& c : cases) {
    // 0 opens the input before any window size is known; 30 opens it in a window narrower than the
    // input's usual width.
    for (int opensAt : {0, 30}) {
      Calls calls;
      Model m = Picker(&calls, {Installed("chrome", "Google Chrome")});
      if (opensAt > 0) m = m.Update(Msg(WindowSizeMsg{opensAt, 24})).first;
      m = Press(m, c.open).first;
      // Sixty pasted characters make the text longer than every narrow width tried.
      m = m.Update(Msg(KeyMsg{std::string(60, 'x'), "paste", true})).first;
      // The window narrows step by step and then widens to 80, where the input must grow back to
      // at least 30 cells.
      for (int width : {40, 20, 12, 80}) {
        m = m.Update(Msg(WindowSizeMsg{width, 24})).first;
        std::string line = cursorLine(m);
        ASSERT_FALSE(line.empty()) << c.what << " at " << width;
        EXPECT_LE(Width(line), width) << c.what << " opened at " << opensAt << ", now " << width << ":\n" << line;
        if (width == 80) EXPECT_GE(Width(line), 30) << c.what << ": it grows back";
      }
    }
  }
}

}  // namespace
}  // namespace zelk::tui
