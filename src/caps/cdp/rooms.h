// The parts of one guard, each with its own state, as the others reach
// them. A part that reads only a few others takes just those (cookies.h,
// navtable.h, unknown.h); the rest still keep a Rooms& to call another
// part's operations. No part touches another part's state directly, and
// none cleans up after a session or target by hand: a part that keeps
// state per session or per target hears of its end through gone.h. Every
// operation of every part runs under the guard's lock (guard_lock.h).
//
// Where each concern lives:
//   guard.h            the guard's face to the relay, and the lock
//   guard_core.h       what all parts share: origins, log, bounds, budget
//   gone.h             the notice that a session or target is gone
//   command_table.h    the command rules in order; command_rules.h what a
//                      command does (method rules, destinations, the
//                      parameter scan, page scope)
//   browser_table.h    the browser-message rules in order
//   targets.h          targets and their verdicts; sessions.h sessions
//   held.h             auto-attached sessions held until their target is known
//   navguard.h         navigation guards and target confirmation
//   navtable.h         the record of navigation guards and unknown sessions
//   unknown.h          commands on sessions not yet announced
//   frameownership.h   which page holds each out-of-process iframe
//   conformance.h      history; calls.h own and admitted commands
//   guard_net.h        requests; extras.h extra-info; answers.h response bodies
//   taint.h, clientrequests.h, stacks.h   taint, client requests, stacks
//   worlds.h, pausegate.h   worlds and paint, world requests and paused requests
//   debugger.h, documentsonly.h, cookies.h
//   limits.h           every bound the guard keeps, each with why
//   guard_types.h      the forms all parts share (keys, parsed messages, verdicts)
//   guard_tables.h     the method tables; json_util.h the message readers
//   scrub.h            the scrubber, the last step before the page
#pragma once

namespace zelk::caps::cdp {

class Guard;
class GuardCore;
class Targets;
class Sessions;
class NavGuards;
class NavTable;
class UnknownSessions;
class Calls;
class Stacks;
class Taint;
class ClientRequests;
class Network;
class Extras;
class Bodies;
class PauseGate;
class Worlds;
class Debugger;
class DocumentsOnly;
class History;
class HeldSessions;
class Cookies;
class Frames;

struct Rooms {
  Guard& guard;
  GuardCore& core;
  Targets& targets;
  Sessions& sessions;
  NavGuards& navs;
  NavTable& navTable;
  UnknownSessions& unknown;
  Calls& calls;
  Stacks& stacks;
  Taint& taint;
  ClientRequests& clients;
  Network& net;
  Extras& extras;
  Bodies& bodies;
  PauseGate& gate;
  Worlds& worlds;
  Debugger& debugger;
  DocumentsOnly& documents;
  History& history;
  HeldSessions& held;
  Cookies& cookies;
  Frames& frames;
};

}  // namespace zelk::caps::cdp
