// The dashboard and its pairing view: drawing the dashboard record, and
// the keys of the pairing view. Every text a page, a browser or the run
// reported is cleaned of control sequences before it is drawn.
#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "tui/caps_logic.h"
#include "tui/model.h"
#include "tui/text.h"

namespace zelk::tui {

namespace {

// Bounds on the browser-name column: it takes the widest cleaned name but never less than 14 or
// more than 36 cells, and a longer name is not cut, only left unpadded. In the linked test
// "Microsoft Edge Beta" (19) sets the column to 19, so "Chromium" (8) gets 11 spaces before the
// two that follow every name.
constexpr int kNameMin = 14;
constexpr int kNameMax = 36;

// The separator goes in only once `out` holds text, so an empty list gives an empty string and a
// single part comes back as it is.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

std::string lines(const std::vector<std::string>& ls) {
  std::string out;
  for (const auto& l : ls) out += l + "\n";
  return out;
}

// Time on the model's clock since the dashboard's `since`; with `since` 75 s back it reads
// "1m15s".
std::string uptimeOf(const Model& m) { return Uptime(m.now() - m.dash.since); }

// The header's state chip: known states get fixed wording and styles, and any other state, which
// comes from the run, is cleaned before it is drawn, so "starting" gives a faint "◌ starting".
std::string stateChip(const Model& m) {
  const std::string& s = m.dash.state;
  if (s == "closed") return m.st.faint.Render("closed");
  if (s == "linked") return m.st.good.Render("● linked");
  if (s == "relinking" || s == "connecting" || s == "reconnecting") return m.st.warn.Render("◌ " + s);
  return m.st.faint.Render("◌ " + Clean(s));
}

// Text of the "link" field. Known states get their own wording, "closed" without uptime; anything
// else is cleaned and followed by the uptime, so "starting" at 75 s gives "starting · 1m15s".
std::string stateLine(const Model& m) {
  const std::string& s = m.dash.state;
  std::string up = uptimeOf(m);
  if (s == "closed") return "closed";
  if (s == "linked") {
    // Quoted with escapes, so whatever the peer calls itself reads as one
    // name and drives nothing.
    std::string peer = base::Quote(m.dash.peer.empty() ? std::string("wendle") : m.dash.peer);
    return m.st.good.Render("linked") + fmt::format(" with {} · up {}", peer, up);
  }
  if (s == "relinking")
    return m.st.warn.Render("relinking") + m.st.faint.Render(" · wendle gets the new capabilities · " + up);
  if (s == "connecting") return m.st.warn.Render("connecting") + m.st.faint.Render(" · " + up);
  if (s == "reconnecting") {
    return m.st.warn.Render("reconnecting") + m.st.faint.Render(" · waiting for wendle to offer again · " + up);
  }
  return Clean(s) + m.st.faint.Render(" · " + up);
}

// Walks `order` so kinds appear in the order they were first seen, and looks each one up with
// at(), so every kind in `order` needs an entry in `streams`. The open count is accented only
// above zero and the dropped part appears only when some were dropped, as in "tcp 1 open, 1 total
// fs 0 open, 1 total, 2 dropped".
std::string streamText(const Model& m) {
  if (m.dash.order.empty()) return m.st.faint.Render("none yet");
  std::vector<std::string> parts;
  for (const auto& kind : m.dash.order) {
    const StreamCount& c = m.dash.streams.at(kind);
    std::string open = fmt::format("{} open", c.open);
    std::string p = m.st.title.Render(Clean(kind)) + " " + (c.open > 0 ? m.st.accent.Render(open) : open) +
                    m.st.faint.Render(fmt::format(", {} total", c.total));
    if (c.dropped > 0) p += m.st.bad.Render(fmt::format(", {} dropped", c.dropped));
    parts.push_back(p);
  }
  return join(parts, "   ");
}

// A capability row: a filled dot when on, a hollow one when off, then the name left-aligned in 7
// columns, so "folders", exactly 7 long, is followed by a single space.
std::string capRow(const Model& m, bool on, std::string_view name, const std::string& value) {
  return fmt::format("  {} {:<7} {}", on ? m.st.good.Render("●") : m.st.faint.Render("○"), name, value);
}

bool holds(const std::vector<std::string>& caps, std::string_view name) {
  return std::find(caps.begin(), caps.end(), name) != caps.end();
}

// Builds the capability rows both views share, in a fixed order: network, shell, kernel, folders,
// morrik. Every value that came from the run or the settings is cleaned before it is drawn.
std::vector<std::string> dashCaps(const Model& m) {
  const dashboard& d = m.dash;
  std::vector<std::string> out;
  std::vector<std::string> network;
  // Capabilities the editor does not control are gathered under "network", a plain field without
  // an on/off dot that is left out when empty; in the linked test the caps net, http, ssh, fs and
  // morrik give "net · http".
  for (const auto& c : d.caps) {
    if (!editorControls(c)) network.push_back(Clean(c));
  }
  if (!network.empty()) out.push_back(m.field("network", join(network, " · ")));

  // The shell the run reports wins; failing that, an ssh capability together with a configured
  // shell shows the command, "ssh via bash -c" in the linked test; otherwise the row reads off.
  std::string shell;
  if (!d.compute.empty()) {
    shell = Clean(d.compute);
  } else if (holds(d.caps, "ssh") && !m.settings.Shell.empty()) {
    shell = "ssh via " + Clean(quoteArgv(m.settings.Shell));
  }
  out.push_back(capRow(m, !shell.empty(), "shell", shell.empty() ? m.st.faint.Render("off") : shell));

  // Kernel cases in priority order: what the run reports it serves, then the reason it reported
  // kernel services off, then the configured port still waiting for wendle (":80 · waiting for
  // wendle"), then a plain off.
  if (!d.kernel.empty()) {
    out.push_back(capRow(m, true, "kernel", Clean(d.kernel)));
  } else if (!d.kernOff.empty()) {
    std::string v = m.st.bad.Render("off: " + Clean(d.kernOff));
    // The key hint is drawn only on the dashboard, since the pairing view's keys include no "c".
    if (!d.pair) v += "  " + m.st.key.Render("c") + m.st.faint.Render(" pick a port");
    out.push_back(capRow(m, false, "kernel", v));
  } else if (m.settings.Kernel > 0) {
    out.push_back(
        capRow(m, false, "kernel", m.st.faint.Render(fmt::format(":{} · waiting for wendle", m.settings.Kernel))));
  } else {
    out.push_back(capRow(m, false, "kernel", m.st.faint.Render("off")));
  }

  // Folders come from the settings, not from the run: switched-off ones are skipped, and with
  // HOME=/home/al the path "/home/al/src" is shown as "~/src".
  std::vector<std::string> folders;
  for (const auto& f : m.settings.Folders) {
    if (f.Off) continue;
    std::string p = m.st.title.Render(Clean(f.Name)) + " " + m.st.faint.Render(Clean(tilde(f.Path)));
    if (f.ReadOnly) p += " " + m.st.warn.Render("read-only");
    folders.push_back(p);
  }
  if (!folders.empty()) {
    out.push_back(capRow(m, true, "folders", join(folders, m.st.faint.Render(" · "))));
  } else {
    std::string v = m.st.faint.Render("off");
    if (!d.pair) v += "  " + m.st.key.Render("m") + m.st.faint.Render(" share one");
    out.push_back(capRow(m, false, "folders", v));
  }

  // Morrik is on only when the run offers it; the version comes from the config, or reads "on the
  // link" when the config has none.
  if (holds(d.caps, "morrik")) {
    std::string v = "zelk-morrik " + (m.cfg.MorrikVersion.empty() ? std::string("on the link") : m.cfg.MorrikVersion);
    out.push_back(capRow(m, true, "morrik", v));
  } else {
    out.push_back(capRow(m, false, "morrik", m.st.faint.Render("disabled")));
  }
  return out;
}

// Adds the RECENT section only when the run has logged lines, each drawn as its time plus its
// levelled, cleaned text, and then the notice, if any, in warning style; each part is set off by a
// blank line.
void recentAndNotice(const Model& m, std::vector<std::string>& out) {
  if (!m.dash.recent.empty()) {
    out.push_back("");
    out.push_back(m.sectionLine("RECENT", ""));
    for (const auto& l : m.dash.recent)
      out.push_back("  " + m.st.faint.Render(l.at) + "  " + m.logText(l.level, Clean(l.text)));
  }
  if (!m.dash.notice.empty()) {
    out.push_back("");
    out.push_back("  " + m.st.warn.Render(Clean(m.dash.notice)));
  }
}

// The screen's last lines: "closing…" while the run stops, the key bar while
// the UI runs, and nothing once it has ended: the screen then stays behind
// in the terminal, where no key reaches it.
void footer(const Model& m, std::vector<std::string>& out,
            const std::vector<std::pair<std::string, std::string>>& keys) {
  if (m.mode == kDone) return;
  out.push_back("");
  out.push_back(m.mode == kClosing ? "  " + m.st.warn.Render("closing…") : m.keyBar(keys));
}

// The pieces a pairing URL is shown in: cut to fit beside the labels, each a
// link to the whole URL when styles are on.
std::vector<std::string> pairLink(const Model& m, const std::string& url) {
  // The width left beside the 14-cell label column. Below 20 the URL stays one piece; otherwise it
  // is cut every `w` bytes. At width 40, w is 26 and the 60-byte test URL gives pieces of 26, 26
  // and 8; at width 33, w is 19, so it stays whole.
  std::string clean = Clean(url);
  int w = m.width - 14;
  std::vector<std::string> pieces;
  if (w < 20) {
    pieces.push_back(clean);
  } else {
    std::string_view rest = clean;
    while (rest.size() > static_cast<std::size_t>(w)) {
      pieces.emplace_back(rest.substr(0, static_cast<std::size_t>(w)));
      rest.remove_prefix(static_cast<std::size_t>(w));
    }
    pieces.emplace_back(rest);
  }
  // Each piece links to the whole cleaned URL, so clicking any piece opens all of it; without
  // colour no link sequences are added.
  if (m.cfg.Color) {
    for (auto& p : pieces) p = Hyperlink(clean, p);
  }
  return pieces;
}

std::string pairView(const Model& m, const std::string& header) {
  const dashboard& d = m.dash;
  std::vector<std::string> out{header};
  out.push_back(m.sectionLine("BROWSER", ""));
  out.push_back(fmt::format("  {} {}  {}  {}", m.st.good.Render("●"), m.st.title.Render("Default browser"),
                            m.st.faint.Render("paired over loopback · no cdp"), m.st.accent.Render("hosts wendle")));
  out.push_back("");
  out.push_back(m.sectionLine("WENDLE", ""));
  // Once the UI has ended the session is over too, as when it closed: no
  // URL that no longer works, no invitation to a key.
  bool over = d.state == "closed" || m.mode == kDone;
  // The URL is drawn only while one is held, the link is not up and the session is not over. Once
  // linked, an Enter hint takes its place, and once over the row is left out altogether.
  if (d.pairURL.empty() || d.state == "linked" || over) {
    if (!over) out.push_back(m.field("pairing", m.st.faint.Render("↵ for a URL to pair another wendle")));
  } else {
    auto pieces = pairLink(m, d.pairURL);
    for (std::size_t i = 0; i < pieces.size(); ++i) out.push_back(m.field(i == 0 ? "pairing" : "", pieces[i]));
    out.push_back(m.field("", m.st.faint.Render("opens in the default browser; works once, for 10 minutes")));
  }
  out.push_back(m.field("link", stateLine(m)));
  if (!d.policy.empty()) out.push_back(m.field("policy", Clean(d.policy)));
  out.push_back(m.field("streams", streamText(m)));
  out.push_back("");
  out.push_back(m.sectionLine("CAPABILITIES", "restart zelk with flags to change them"));
  for (auto& l : dashCaps(m)) out.push_back(std::move(l));
  recentAndNotice(m, out);
  std::vector<std::pair<std::string, std::string>> keys{{"↵", "new pairing URL"}};
  // Copying is offered whenever a URL is held, even while linked hides it, as the linked, width 0
  // test shows.
  if (!d.pairURL.empty()) keys.emplace_back("y", "copy it");
  keys.emplace_back("q", "quit");
  footer(m, out, keys);
  return lines(out);
}

std::string browserLine(const Model& m, const DashBrowser& b, int nameWidth) {
  std::string dot = b.gone ? m.st.bad.Render("○") : b.unlisted ? m.st.warn.Render("○") : m.st.good.Render("●");
  std::string name = Clean(b.name);
  int pad = std::max(0, nameWidth - Width(name));
  std::string where = (b.launched ? "launched · CDP " : "attached · CDP ") + hostPort(Clean(b.cdp));
  std::string role = b.role == "extra" ? m.st.faint.Render("extra cdp") : m.st.accent.Render("hosts wendle");
  std::string out = fmt::format(
      "  {} {}{}  {}  {}  {}", dot, m.st.title.Render(name), std::string(static_cast<std::size_t>(pad), ' '),
      m.st.faint.Render(fmt::format("{:<6}", shortVersion(Clean(b.version)))), m.st.faint.Render(where), role);
  if (b.gone) {
    out += "  " + m.st.bad.Render("gone");
  } else if (b.unlisted) {
    out += "  " + m.st.warn.Render("unlisted");
  }
  return out;
}

}  // namespace

std::string Model::dashView() const {
  // Uptime sits at the header's right only when linked; `spread` places it apart from the title
  // and the state chip.
  std::string right = dash.state == "linked" ? st.faint.Render("up " + uptimeOf(*this)) : std::string();
  std::string header = spread(st.title.Render("zelk") + st.faint.Render(" · ") + stateChip(*this), right);
  if (dash.pair) return pairView(*this, header);

  std::vector<std::string> out{header};
  out.push_back(sectionLine("BROWSERS", ""));
  if (dash.browsers.empty()) out.push_back("  " + st.faint.Render("starting…"));
  int nameWidth = kNameMin;
  for (const auto& b : dash.browsers) nameWidth = std::max(nameWidth, std::min(kNameMax, Width(Clean(b.name))));
  for (const auto& b : dash.browsers) out.push_back(browserLine(*this, b, nameWidth));
  out.push_back("");
  out.push_back(sectionLine("WENDLE", ""));
  out.push_back(field("tab", dash.tab.empty() ? st.faint.Render("no tab yet") : Clean(dash.tab)));
  out.push_back(field("link", stateLine(*this)));
  if (!dash.policy.empty()) out.push_back(field("policy", Clean(dash.policy)));
  out.push_back(field("streams", streamText(*this)));
  out.push_back("");
  out.push_back(sectionLine("CAPABILITIES", st.key.Render("c") + st.faint.Render(" change")));
  for (auto& l : dashCaps(*this)) out.push_back(std::move(l));
  recentAndNotice(*this, out);
  footer(*this, out, {{"c", "capabilities"}, {"m", "share a folder"}, {"q", "quit"}});
  return lines(out);
}

// Pairing-view keys: q quits; y copies a held URL to the clipboard and notes it in the recent log;
// Enter calls the config's NewPairing when one is set. Any other key, and y with no URL, returns
// no command.
Cmd Model::pairKey(const KeyMsg& k) {
  std::string name = keyName(k);
  if (name == "q") return quit();
  if (name == "y") {
    if (dash.pairURL.empty()) return Cmd::None();
    dash.note(now(), kPlain, "copied the pairing URL");
    return Cmd::Clipboard(dash.pairURL);
  }
  if (name == "enter" && cfg.NewPairing) cfg.NewPairing();
  return Cmd::None();
}

}  // namespace zelk::tui
