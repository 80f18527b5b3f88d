// The parts of one guard, each with its own state, as the others reach
// them. A part keeps a Rooms& to call another part's operations; it never
// touches another part's state directly. Every operation of every part runs
// under the guard's lock (guard_lock.h).
#pragma once

namespace zelk::caps::cdp {

class Guard;
class GuardCore;
class Targets;
class Sessions;
class NavGuards;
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

struct Rooms {
  Guard& guard;
  GuardCore& core;
  Targets& targets;
  Sessions& sessions;
  NavGuards& navs;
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
};

}  // namespace zelk::caps::cdp
