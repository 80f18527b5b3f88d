// The parts of one guard, each with its own state. Each part takes, where
// the guard builds it, only the parts it reads: references, or a Reads
// struct in its header that names what it calls on each, const where it
// only asks; where two parts read each other, their headers say which
// operations and why. None cleans up after a session or target by hand: a
// part that keeps state per session or per target hears of its end through
// gone.h. Every operation of every part runs under the guard's lock
// (guard_lock.h).
//
// Rooms, every part at once, is no part's: it is for what dispatches over
// all of them (the rule tables of command_table.h, browser_table.h and
// command_rules.h, and the event handlers), for the debugger relay, and for
// the tests, all through Guard::rooms().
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
//   frames.h           which page holds each out-of-process iframe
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
