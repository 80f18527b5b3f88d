// The screens as text, compared with the files under testdata: one per
// screen and width, with escape characters written as "\e" so colour shows
// in review. ZELK_UPDATE_GOLDEN=1 rewrites the files from the views (read
// them before committing).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tui/fixtures_test.h"
#include "tui/model.h"
#include "tui/text.h"
#include "zelk_paths.h"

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

std::string Visible(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\x1b') {
      out += "\\e";
    } else {
      out += c;
    }
  }
  return out;
}

void ExpectGolden(const std::string& name, const std::string& view) {
  const std::string path = std::string(ZELK_SOURCE_DIR) + "/src/tui/testdata/" + name + ".txt";
  const std::string got = Visible(view);
  const char* update = std::getenv("ZELK_UPDATE_GOLDEN");
  if (update && std::string(update) == "1") {
    std::ofstream(path, std::ios::binary) << got;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "missing " << path << " (ZELK_UPDATE_GOLDEN=1 writes it)";
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str()) << name;
}

class ViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* h = std::getenv("HOME");
    savedHome_ = h ? std::optional<std::string>(h) : std::nullopt;
    ::setenv("HOME", "/home/u", 1);
  }
  void TearDown() override {
    if (savedHome_) {
      ::setenv("HOME", savedHome_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  std::optional<std::string> savedHome_;
};

// Every kind of row: a running browser with wendle open, installed
// browsers (one last launched, one with a colon in its id), a browser that
// blocks debugging, a tolvar profile, the pairing row, a headless browser
// and two Electron apps, one of which blocks debugging.
Model Everything(bool color, int width, int height = 0) {
  Config cfg = TestConfig(nullptr, {{"chrome", {"chrome", "work"}}});
  cfg.Color = color;
  cfg.Last = browser::Last{"chromium", ""};
  browser::Entry running = Running("9222", "Google Chrome", "http://127.0.0.1:9222", "/home/u/.config/google-chrome");
  running.endpoint->WendleOpen = true;
  browser::Entry blocked = Installed("vivaldi", "Vivaldi", "6.5.3206.63");
  blocked.installed->DebugSupport = "disabled";
  browser::Entry tolvar = TolvarRow("/nonexistent/tolvar-profile");
  cfg.Entries = std::vector<browser::Entry>{
      running,
      Installed("chrome", "Google Chrome"),
      Installed("chromium", "Chromium", "120.0.6099.0"),
      Installed("chrome:beta", "Google Chrome Beta", "132.0.6834.15"),
      blocked,
      tolvar,
      Pair(),
      Headless("9229", "http://127.0.0.1:9229"),
      Electron("slack", "Slack"),
      Electron("teams", "Microsoft Teams", true),
  };
  Model m = New(cfg);
  m.used["tolvar"] = m.now() - std::chrono::hours(48);
  m.width = width;
  m.height = height;
  return m;
}

TEST_F(ViewTest, Discover) {
  Model m = New(TestConfig(nullptr));
  ExpectGolden("discover", m.View());
  Config cfg = TestConfig(nullptr);
  cfg.Color = true;
  ExpectGolden("discover_color", New(cfg).View());
}

TEST_F(ViewTest, EmptyPicker) {
  Config cfg = TestConfig(nullptr);
  cfg.Entries = std::vector<browser::Entry>{};
  Model m = New(cfg);
  std::string v = m.View();
  ExpectGolden("pick_empty", v);
  // The header, an empty line, the line that says so, two empty lines and
  // the key bar; the header's right part is empty.
  EXPECT_EQ(v,
            "zelk · choose where wendle runs    \n\n"
            "  no browsers found; install Chrome, or start one with --remote-debugging-port\n\n\n"
            "  ↑↓ move   ↵ go   space select   p profile   q quit\n");
}

TEST_F(ViewTest, PickerAtSeveralWidths) {
  for (int w : {0, 33, 40, 100}) {
    Model m = Everything(false, w);
    ExpectGolden("pick_w" + std::to_string(w), m.View());
    // No line is wider than the window (the picker's filled rows included).
    if (w > 0) {
      std::istringstream lines(m.View());
      for (std::string l; std::getline(lines, l);) EXPECT_LE(Width(Truncate(l, w)), w) << l;
    }
  }
}

TEST_F(ViewTest, PickerInColourDarkAndLight) {
  Model m = Everything(true, 40);
  ExpectGolden("pick_color_dark_w40", m.View());
  auto [light, c] = m.Update(Msg(BackgroundColorMsg{255, 255, 255}));
  ExpectGolden("pick_color_light_w40", light.View());
  // The cursor row is filled with the row background to the window width.
  Model wide = Everything(true, 100);
  std::istringstream lines(wide.View());
  std::string row;
  for (std::string l; std::getline(lines, l);) {
    if (l.find("▌") != std::string::npos) row = l;
  }
  ASSERT_FALSE(row.empty());
  EXPECT_EQ(Width(row), 100);
  EXPECT_TRUE(StripEscapes(row).starts_with("▌ "));
}

TEST_F(ViewTest, PickerCursorSelectionAndFolds) {
  // A host and two extras, one of them an app in its unfolded group: the
  // detail names the extras, the fold row counts the selected app.
  Model m = Everything(false, 100);
  auto [sel, c] = Press(m, {"space", "down", "down", "down", "down", "space", "e", "down", "down", "down", "down",
                            "down", "space", "up"});
  ExpectGolden("pick_selected_w100", sel.View());
  // A refusal and a note.
  auto [refused, c2] = Press(Everything(false, 100), {"down", "down", "down", "down", "space"});
  ExpectGolden("pick_note_w100", refused.View());
  auto [msg, c3] = Press(Everything(false, 100), {"down", "down", "down", "down", "down", "up", "p"});
  ExpectGolden("pick_message_w100", msg.View());
}

TEST_F(ViewTest, PickerScrollsAroundTheCursor) {
  std::vector<browser::Entry> rows;
  for (int i = 0; i < 20; ++i) rows.push_back(Installed(fmt::format("b{:02}", i), fmt::format("Browser {:02}", i)));
  Config cfg = TestConfig(nullptr);
  cfg.Entries = rows;
  Model m = New(cfg);
  m.width = 60;
  m.height = 12;
  ExpectGolden("pick_scroll_top", m.View());
  auto [mid, c] = Press(m, std::vector<std::string>(10, "down"));
  ExpectGolden("pick_scroll_middle", mid.View());
  auto [end, c2] = Press(m, std::vector<std::string>(19, "down"));
  ExpectGolden("pick_scroll_end", end.View());
  // A tiny window still shows three list lines.
  Model tiny = mid;
  tiny.height = 3;
  ExpectGolden("pick_scroll_tiny", tiny.View());
}

TEST_F(ViewTest, ProfileChooser) {
  Config cfg = TestConfig(nullptr, {{"chrome:beta", {"test", "work", "chrome-beta"}}});
  cfg.Entries = std::vector<browser::Entry>{Installed("chrome:beta", "Google Chrome Beta")};
  Model m = New(cfg);
  auto [list, c] = Press(m, {"p", "down"});
  ExpectGolden("profile_list", list.View());
  auto [typing, c2] = Press(list, {"down", "down", "enter", "m", "y", " ", "x", "enter"});
  ExpectGolden("profile_bad_name", typing.View());
  // A new name whose folder does not exist yet: the picker says so, and on
  // reopening no row carries the mark.
  auto [fresh, c3] = Press(list, {"down", "down", "enter", "n", "e", "w", "enter"});
  ExpectGolden("pick_new_profile_w0", fresh.View());
  ExpectGolden("profile_reopened", Press(fresh, {"p"}).first.View());
}

TEST_F(ViewTest, TextsFromBrowsersAreCleanedBeforeTheyAreDrawn) {
  browser::Entry evil = Running("9222", "Evil\x1b[2J\x1b]52;c;aGk=\x07 Browser\nX", "http://127.0.0.1:9222\x1b[H",
                                "/tmp/\x1b]0;title\x07"
                                "dir");
  evil.Version = "13\x1b[31m1.0";
  browser::Entry app = Electron("evil", "App\x1b[8m");
  Config cfg = TestConfig(nullptr);
  cfg.Entries = std::vector<browser::Entry>{evil, app};
  Model m = New(cfg);
  std::string v = m.View();
  EXPECT_EQ(v.find('\x1b'), std::string::npos) << Visible(v);
  EXPECT_NE(v.find("Evil Browser X"), std::string::npos) << v;
  EXPECT_NE(v.find(":9222"), std::string::npos) << v;
  EXPECT_NE(v.find("/tmp/dir"), std::string::npos) << v;
  // The refusal that names an app is cleaned as well.
  auto [refused, c] = Press(m, {"e", "down", "down", "p"});
  std::string r = refused.View();
  EXPECT_EQ(r.find('\x1b'), std::string::npos) << Visible(r);
  EXPECT_NE(r.find("profiles are for browsers zelk launches; App is not one"), std::string::npos) << r;
}

}  // namespace
}  // namespace zelk::tui
