#include "tui/input.h"

#include <gtest/gtest.h>

namespace zelk::tui {
namespace {

KeyMsg K(std::string name, std::string text = "") { return KeyMsg{std::move(text), std::move(name), false}; }
KeyMsg T(std::string text) { return KeyMsg{text, text == " " ? "space" : text, false}; }

TextInput Feed(TextInput in, const std::vector<KeyMsg>& keys) {
  for (const KeyMsg& k : keys) in = in.Update(Msg(k)).first;
  return in;
}

TEST(TextInputTest, EditsTheValue) {
  struct Case {
    const char* name;
    std::vector<KeyMsg> keys;
    std::string want;
    int pos;
  };
  const Case cases[] = {
      {"typing", {T("a"), T("b"), T(" "), T("c")}, "ab c", 4},
      {"backspace", {T("a"), T("b"), K("backspace")}, "a", 1},
      {"insert in the middle", {T("a"), T("c"), K("left"), T("b")}, "abc", 2},
      {"home and delete", {T("a"), T("b"), K("home"), K("delete")}, "b", 0},
      {"ctrl+u deletes before the cursor", {T("a"), T("b"), K("left"), K("ctrl+u")}, "b", 0},
      {"ctrl+k deletes after the cursor", {T("a"), T("b"), K("left"), K("ctrl+k")}, "a", 1},
      {"ctrl+w deletes a word", {T("a"), T(" "), T("b"), T("c"), K("ctrl+w")}, "a ", 2},
      {"multi-byte characters are one position", {T("日"), T("é"), K("backspace")}, "日", 1},
      {"paste inserts its text", {KeyMsg{"x y", "paste", true}}, "x y", 3},
      {"enter and esc insert nothing", {T("a"), K("enter"), K("esc")}, "a", 1},
      {"left at the start stays", {K("left"), T("a")}, "a", 1},
  };
  for (const Case& c : cases) {
    TextInput in;
    (void)in.Focus();
    in = Feed(in, c.keys);
    EXPECT_EQ(in.Value(), c.want) << c.name;
    EXPECT_EQ(in.Position(), c.pos) << c.name;
  }
}

TEST(TextInputTest, KeepsToItsCharacterLimitAndIgnoresKeysWithoutFocus) {
  TextInput in;
  in.charLimit = 3;
  EXPECT_EQ(Feed(in, {T("a")}).Value(), "") << "not focused";
  (void)in.Focus();
  in = Feed(in, {T("a"), T("b"), T("c"), T("d"), KeyMsg{"xyz", "paste", true}});
  EXPECT_EQ(in.Value(), "abc");
}

TEST(TextInputTest, TabCompletesToASuggestion) {
  TextInput in;
  in.suggestions = {"bash -c", "zsh -c"};
  (void)in.Focus();
  EXPECT_EQ(Feed(in, {T("z"), K("tab")}).Value(), "zsh -c");
  EXPECT_EQ(Feed(in, {T("q"), K("tab")}).Value(), "q");
}

TEST(TextInputTest, BlinkChainStaysSingle) {
  TextInput in;
  Cmd first = in.Focus();
  ASSERT_EQ(first.kind, Cmd::Kind::Timer);
  EXPECT_EQ(first.after, TextInput::kBlink);
  Msg blink = first.fire({});
  // The blink toggles the cursor and asks for the next one.
  auto [shown, next] = in.Update(blink);
  EXPECT_EQ(next.kind, Cmd::Kind::Timer);
  EXPECT_NE(shown.View(), in.View());
  // A blink from before an edit is stale: no second chain starts.
  auto [edited, c2] = in.Update(Msg(T("a")));
  EXPECT_EQ(c2.kind, Cmd::Kind::Timer) << "an edit restarts the blink";
  auto [after, none] = edited.Update(blink);
  EXPECT_FALSE(none) << "the old blink is ignored";
  // Another input's blink is ignored too.
  TextInput other;
  Msg theirs = other.Focus().fire({});
  EXPECT_FALSE(in.Update(theirs).second);
}

TEST(TextInputTest, ViewShowsPlaceholderCursorAndScrollsToTheCursor) {
  TextInput in;
  in.prompt = "> ";
  in.placeholder = "profile name";
  in.placeholderStyle = Style{};
  EXPECT_EQ(in.View(), "> profile name");
  (void)in.Focus();
  EXPECT_EQ(in.View(), "> \x1b[7mp\x1b[0mrofile name");
  in.width = 4;
  in = Feed(in, {T("a"), T("b"), T("c"), T("d"), T("e"), T("f")});
  EXPECT_EQ(in.View(), "> def\x1b[7m \x1b[0m") << "the end of the text stays in view";
  in = Feed(in, {K("home")});
  EXPECT_EQ(in.View(), "> \x1b[7ma\x1b[0mbcd");
}

TEST(TextInputTest, SuggestionsShowTheHighlightedMatchAndUpDownChooseAnother) {
  TextInput in;
  in.prompt = "";
  in.showSuggestions = true;
  in.suggestions = {"~/Documents/", "~/downloads/", "~/Music/"};
  (void)in.Focus();
  in = Feed(in, {T("~"), T("/"), T("D"), T("o")});
  EXPECT_EQ(in.Matches(), (std::vector<std::string>{"~/Documents/", "~/downloads/"})) << "letters in any case";
  // The rest of the highlighted match follows the value, the cursor on its
  // first character.
  const std::string documents = "~/Do\x1b[7mc\x1b[0m\x1b[2muments/\x1b[0m";
  const std::string downloads = "~/Do\x1b[7mw\x1b[0m\x1b[2mnloads/\x1b[0m";
  struct Step {
    const char* key;
    std::string view;
  };
  const Step steps[] = {
      {nullptr, documents}, {"down", downloads}, {"down", documents}, {"up", downloads}, {"up", documents},
  };
  for (const Step& st : steps) {
    if (st.key) in = Feed(in, {K(st.key)});
    EXPECT_EQ(in.View(), st.view) << (st.key ? st.key : "first");
  }
  // Tab takes the highlighted match, not the first.
  in = Feed(in, {K("down")});
  EXPECT_EQ(in.Highlighted(), "~/downloads/");
  in = Feed(in, {K("tab")});
  EXPECT_EQ(in.Value(), "~/downloads/");
  EXPECT_EQ(in.Position(), 12);
  // Away from the end, or without matches, nothing follows the value and
  // up and down do nothing.
  in = Feed(in, {K("left")});
  EXPECT_EQ(in.View(), "~/downloads\x1b[7m/\x1b[0m");
  in = Feed(in, {K("end"), T("x"), K("up")});
  EXPECT_EQ(in.View(), "~/downloads/x\x1b[7m \x1b[0m");
}

TEST(TextInputTest, ViewShowsBidirectionalControlsAsReplacementCharacters) {
  TextInput in;
  in.prompt = "";
  in.cursorStyle = Style{};
  in.completionStyle = Style{};
  in.showSuggestions = true;
  // A path can hold them, so the value keeps them; the terminal never gets
  // them, nor what a suggestion holds.
  in.suggestions = {"/t/a\u202e\u2066b\x1b]0;x\x07/"};
  in.SetValue("/t/\u202ex");
  EXPECT_EQ(in.Value(), "/t/\u202ex");
  EXPECT_EQ(in.View(), "/t/\uFFFDx");
  in.SetValue("/t/a");
  in.SetPosition(4);
  (void)in.Focus();
  EXPECT_EQ(in.View(), "/t/a\uFFFD\uFFFDb]0;x/");
}

// The view is drawn on every key and every blink, so what it measures must
// grow with the value's length, not with its square: a value of wide
// characters at the input's limit, with the cursor at its end or in the
// middle, measures each character a small number of times.
TEST(TextInputTest, ViewMeasuresEachCharacterAFewTimes) {
  auto measured = [](int n, int cursor) {
    TextInput in;
    in.width = 56;
    in.charLimit = 4096;
    (void)in.Focus();
    std::string value;
    for (int i = 0; i < n; ++i) value += "\u6f22";  // two cells each
    in.SetValue(value);
    in.SetPosition(cursor < 0 ? n : cursor);
    std::size_t before = in.Measured();
    (void)in.View();
    return in.Measured() - before;
  };
  for (int cursor : {-1, 512}) {
    std::size_t one = measured(1024, cursor), two = measured(2048, cursor);
    EXPECT_LE(one, 4u * 1024) << "cursor " << cursor;
    EXPECT_LE(two, 3 * one) << "cursor " << cursor << ": twice the length costs about twice as much";
  }
}

}  // namespace
}  // namespace zelk::tui
