// The capability editor's screen: the header with the pending count, the
// rows with their state and change marks, the always-offered capabilities,
// the current row's detail (or the open input), the pending changes, the
// message and the key bar.
#include <fmt/format.h>

#include "tui/caps.h"
#include "tui/model.h"
#include "tui/text.h"

namespace zelk::tui {

namespace {

// Ends every line, the last one included, with "\n". An empty vector gives "".
std::string lines(const std::vector<std::string>& ls) {
  std::string out;
  for (const auto& l : ls) out += l + "\n";
  return out;
}

// The separator is added only once `out` is non-empty, so leading empty parts add no separator.
// For example, {"a","b"} with " · " gives "a · b".
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// The change mark of a row: "new", "changed" or "".
std::string changed(const Model& m, const CapRow& row) {
  // Marks compare the saved settings with the editor's draft. A row is "changed" when its draft
  // value differs from the saved one.
  const Settings& was = m.settings;
  const Settings& now = m.caps.draft;
  switch (row.kind) {
    case RowKind::Morrik:
      return was.Morrik != now.Morrik ? "changed" : "";
    case RowKind::Shell:
      return was.Shell != now.Shell ? "changed" : "";
    case RowKind::Kernel:
      return was.Kernel != now.Kernel ? "changed" : "";
    case RowKind::Folder: {
      // `row.folder` indexes the draft's folders and must be in range.
      const Folder& f = now.Folders[static_cast<std::size_t>(row.folder)];
      // Folders are matched by Name, not position, and the first saved folder with that name
      // decides. A draft folder whose name matches no saved folder is "new".
      for (const auto& o : was.Folders) {
        if (o.Name == f.Name) return o == f ? "" : "changed";
      }
      return "new";
    }
    case RowKind::Add:
      return "";
  }
  return "";
}

// An empty mark leaves the spans unchanged. Otherwise a two-space gap and the mark, in the warn
// style, go at the end.
std::vector<span> withMark(const Model& m, std::vector<span> spans, const std::string& mark) {
  if (!mark.empty()) {
    spans.push_back({Style{}, "  "});
    spans.push_back({m.st.warn, mark});
  }
  return spans;
}

// Pads the name to 8 columns and the value to 14 so the notes line up across rows. A longer value
// pushes its note to the right. When off, the dot is hollow and faint and the value is faint.
std::vector<span> plainRow(const Model& m, bool on, std::string_view name, const std::string& value,
                           const std::string& note) {
  return {
      {on ? m.st.selected : m.st.faint, on ? "● " : "○ "},
      {m.st.title, fmt::format("{:<8}", name)},
      {on ? Style{} : m.st.faint, fmt::format("{:<14}", value)},
      {m.st.faint, note},
  };
}

std::string capLine(const Model& m, int i, const CapRow& row) {
  const capsEditor& c = m.caps;
  // The row at the editor's cursor is drawn as selected.
  bool sel = i == c.cursor;
  std::string mark = changed(m, row);
  const Settings& d = c.draft;
  switch (row.kind) {
    case RowKind::Shell:
      // The shell counts as on whenever the draft argv is non-empty. Its quoted argv is the value
      // shown.
      if (!d.Shell.empty()) {
        return m.rowOf(
            sel, withMark(m, plainRow(m, true, "shell", Clean(quoteArgv(d.Shell)), "wendle can ssh into this machine"),
                          mark));
      }
      return m.rowOf(sel, withMark(m, plainRow(m, false, "shell", "off", "wendle can't run commands here"), mark));
    case RowKind::Kernel:
      // A port below 1 means kernel services are off.
      if (d.Kernel < 1) {
        return m.rowOf(
            sel, withMark(m, plainRow(m, false, "kernel", "off", "wendle's servers aren't reachable from here"), mark));
      }
      // The recorded off reason belongs to the saved port. It is shown in the bad style only while
      // the draft port is still that port; any other draft port draws as a plain "on" row.
      if (d.Kernel == m.settings.Kernel && !m.dash.kernOff.empty()) {
        return m.rowOf(sel, withMark(m,
                                     {{m.st.bad, "● "},
                                      {m.st.title, fmt::format("{:<8}", "kernel")},
                                      {Style{}, fmt::format("{:<14}", fmt::format(":{}", d.Kernel))},
                                      {m.st.bad, "off: " + Clean(m.dash.kernOff)}},
                                     mark));
      }
      return m.rowOf(sel, withMark(m,
                                   plainRow(m, true, "kernel", fmt::format(":{}", d.Kernel),
                                            "<port>.kernel.localhost reaches wendle's servers"),
                                   mark));
    case RowKind::Morrik:
      // With no installed version, the row reads "not installed" whatever the draft says.
      if (m.cfg.MorrikVersion.empty()) {
        return m.rowOf(sel, withMark(m, plainRow(m, false, "morrik", "not installed", "zelk install morrik"), mark));
      }
      if (d.Morrik) {
        return m.rowOf(
            sel, withMark(m, plainRow(m, true, "morrik", m.cfg.MorrikVersion, "sign-ins and tokens for wendle's vault"),
                          mark));
      }
      return m.rowOf(sel,
                     withMark(m, plainRow(m, false, "morrik", "off", "wendle can't ask zelk-morrik for tokens"), mark));
    case RowKind::Folder: {
      const Folder& f = d.Folders[static_cast<std::size_t>(row.folder)];
      std::vector<span> spans;
      // Off takes precedence over read-only: an unshared folder shows "not shared" even if its
      // read-only flag is set.
      spans.push_back(f.Off ? span{m.st.faint, "○ "} : span{m.st.selected, "● "});
      // The name column is 8 wide plus a space here, one column wider than in `plainRow`.
      spans.push_back({f.Off ? m.st.faint : m.st.title, fmt::format("{:<8} ", Clean(f.Name))});
      if (f.Off) {
        spans.push_back({m.st.faint, fmt::format("{:<14}", "not shared")});
      } else if (f.ReadOnly) {
        spans.push_back({m.st.warn, fmt::format("{:<14}", "read-only")});
      } else {
        spans.push_back({m.st.faint, fmt::format("{:<14}", "read-write")});
      }
      spans.push_back({m.st.faint, Clean(tilde(f.Path))});
      return m.rowOf(sel, withMark(m, std::move(spans), mark));
    }
    case RowKind::Add:
      // The add row never carries a change mark.
      return m.rowOf(sel, {{m.st.accent, "+ "}, {m.st.accent, "add a folder…"}});
  }
  return "";
}

// The runner shown is the draft shell, then `runner`, then the literal "bash -c".
std::string shownRunner(const capsEditor& c) {
  if (!c.draft.Shell.empty()) return Clean(quoteArgv(c.draft.Shell));
  if (!c.runner.empty()) return Clean(quoteArgv(c.runner));
  return "bash -c";
}

// Returns the detail line for the current row and a hint, which `capsView` prints faint below the
// detail.
std::pair<std::string, std::string> capDetail(const Model& m) {
  const capsEditor& c = m.caps;
  CapRow row = c.Current();
  switch (row.kind) {
    case RowKind::Morrik:
      if (m.cfg.MorrikVersion.empty())
        return {"zelk-morrik isn't installed", "run zelk install morrik, then restart zelk"};
      // The verb is the opposite of the draft state, since space flips it. Morrik on gives "turn
      // zelk-morrik off for wendle".
      return {std::string("turn zelk-morrik ") + (c.draft.Morrik ? "off" : "on") + " for wendle",
              "morrik signs in on this machine and seals tokens into wendle's vault"};
    case RowKind::Shell:
      return {"change the runner: each command wendle runs becomes " + m.st.title.Render(shownRunner(c)) + " <command>",
              "space turns the shell on or off; wendle reaches it over ssh"};
    case RowKind::Kernel:
      return {"change the port for <port>.kernel.localhost",
              "space turns kernel services on or off; ports below 1024 need root on macOS and Linux"};
    case RowKind::Folder: {
      const Folder& f = c.draft.Folders[static_cast<std::size_t>(row.folder)];
      return {"edit " + m.st.title.Render(Clean(f.Name)) + " as path[:name][:ro]",
              Clean(tilde(f.Path)) + " · space shares or unshares · r read-only · x removes"};
    }
    case RowKind::Add:
      return {"share a folder with wendle's kernel", "the same path[:name][:ro] as --mount; tab completes"};
  }
  return {};
}

std::string inputLabel(const capsEditor& c) {
  switch (c.editing) {
    case capsInput::shell:
      return "runner: each command wendle runs becomes <runner> <command>";
    case capsInput::kernel:
      return "port for <port>.kernel.localhost";
    case capsInput::folder:
      // A negative index means the input adds a new folder rather than editing one.
      return c.index < 0 ? "share a folder: path[:name][:ro]" : "folder: path[:name][:ro]";
    case capsInput::none:
      break;
  }
  return "";
}

// Checked in order: the apply prompt, then folder input with its completion keys, then any other
// input, then the row keys. Apply and undo appear only when changes are pending.
std::string capKeys(const Model& m, bool pending) {
  const capsEditor& c = m.caps;
  if (c.confirm) {
    return "  " + m.st.cursor.Render("apply these changes?") +
           m.keyBar({{"y", "apply"}, {"n", "discard"}, {"esc", "keep editing"}});
  }
  if (c.editing == capsInput::folder) {
    return m.keyBar({{"tab", "complete"}, {"↑↓", "other matches"}, {"↵", "done"}, {"esc", "cancel"}});
  }
  if (c.editing != capsInput::none) return m.keyBar({{"↵", "done"}, {"esc", "cancel"}});
  std::vector<std::pair<std::string, std::string>> keys{{"↑↓", "move"}, {"space", "on/off"}, {"↵", "edit"}};
  if (c.Current().kind == RowKind::Folder) {
    keys.emplace_back("r", "read-only");
    keys.emplace_back("x", "remove");
  }
  keys.emplace_back("a", "add folder");
  if (pending) {
    keys.emplace_back("s", "apply");
    keys.emplace_back("u", "undo");
  }
  keys.emplace_back("esc", "back");
  return m.keyBar(keys);
}

}  // namespace

std::string Model::capsView() const {
  // An empty LiveMounts callable short-circuits to false and is never called.
  std::vector<Change> pending = Changes(settings, caps.draft, cfg.LiveMounts && cfg.LiveMounts());
  std::vector<std::string> out;
  std::string count =
      pending.empty()
          ? st.faint.Render("nothing pending")
          : st.warn.Render(fmt::format("{} {} pending", pending.size(), pending.size() == 1 ? "change" : "changes"));
  out.push_back(spread(st.title.Render("zelk") + st.faint.Render(" · capabilities"), count));
  out.push_back("");
  out.push_back(sectionLine("THIS MACHINE", "what wendle may use here"));
  for (int i = 0; i <= caps.LastRow(); ++i) {
    CapRow row = caps.Row(i);
    // The FOLDERS heading goes before the first folder row. When there are no folders it goes
    // before the add row, so the heading always appears.
    if ((row.kind == RowKind::Folder && row.folder == 0) || (row.kind == RowKind::Add && caps.draft.Folders.empty())) {
      out.push_back("");
      out.push_back(sectionLine("FOLDERS", "shared with wendle's kernel"));
    }
    out.push_back(capLine(*this, i, row));
  }
  std::vector<std::string> always;
  // Lists capabilities the dashboard reports that the editor doesn't control. The section is left
  // out when there are none.
  for (const auto& c : dash.caps) {
    if (!editorControls(c)) always.push_back(Clean(c));
  }
  if (!always.empty()) {
    out.push_back("");
    out.push_back(sectionLine("ALWAYS OFFERED", join(always, " · ")));
  }
  out.push_back("");
  // An open input replaces the detail and hint with its label and field.
  if (caps.inputOpen()) {
    out.push_back("  " + st.cursor.Render("↵") + " " + inputLabel(caps));
    out.push_back("  " + caps.input.View());
  } else {
    auto [detail, hint] = capDetail(*this);
    out.push_back("  " + st.cursor.Render("↵") + " " + detail);
    if (!hint.empty()) out.push_back("    " + st.faint.Render(hint));
  }
  if (!pending.empty()) {
    std::vector<std::string> texts;
    bool relink = false;
    for (const auto& c : pending) {
      texts.push_back(c.text);
      // If any pending change relinks, the footer warns about the relink. Otherwise it says the
      // changes apply live.
      relink = relink || c.relink;
    }
    out.push_back("");
    out.push_back("  " + st.warn.Render("PENDING") + "  " + st.faint.Render(Clean(join(texts, " · "))));
    // 11 spaces line the footer up under the pending text: 2 + "PENDING" (7) + 2.
    out.push_back(std::string(11, ' ') +
                  st.faint.Render(relink ? "applying relinks wendle: open streams close, the browsers stay up"
                                         : "applies live: wendle gets the new folder list, nothing relinks"));
  }
  if (!message.empty()) {
    out.push_back("");
    out.push_back("  " + st.bad.Render(Clean(message)));
  }
  out.push_back("");
  out.push_back(capKeys(*this, !pending.empty()));
  return lines(out);
}

}  // namespace zelk::tui
