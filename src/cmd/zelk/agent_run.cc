// The agent verbs' dispatch and their shared helpers.
#include <unistd.h>

#include <iostream>
#include <ostream>
#include <tuple>

#include <fmt/format.h>

#include "agent/errors.h"
#include "agent/render.h"
#include "cmd/zelk/agent_flags.h"
#include "cmd/zelk/agent_verbs.h"
#include "cmd/zelk/outputs.h"
#include "cmd/zelk/stop.h"

namespace zelk::cmd {

std::string RefusedMessage(const base::Error& err) {
  std::string msg = agent::OneLineFull(agent::Refusal(err));
  if (!msg.empty()) return msg;
  return std::string(kDefaultRefusal);
}

agent::RenderOptions RendererOptions(const AgentIO& io, const AgentFlags& f, bool users, bool runs) {
  TermStyle out = DetectStyle(io.outFd, f.plain);
  TermStyle err = DetectStyle(io.errFd, f.plain);
  return agent::RenderOptions{
      .Out = [out = io.out](std::string s) { (void)out->Write(std::move(s), /*keep=*/true); },
      .Err = [err = io.err](std::string s) { (void)err->Write(std::move(s), /*keep=*/true); },
      .OutStyle = {.TTY = out.tty, .Color = out.color},
      .ErrStyle = {.TTY = err.tty, .Color = err.color},
      .Thinking = f.thinking,
      .Users = users,
      .Runs = runs,
  };
}

namespace {

// The verb, with interrupt and terminate watched while it runs.
int RunVerb(std::string_view verb, const AgentIO& io, const AgentFlags& f) {
  // From here on interrupt and terminate only cancel the verb's context;
  // each verb decides what they mean. A second one ends the process with
  // the verb's code for an interrupt.
  Stopper stopper;
  const bool interruptIsTheEnd = verb == "watch" || (verb == "agents" && f.watch);
  SignalContext signals(base::Context::Background(), stopper, /*keep=*/false,
                        {.interruptCode = interruptIsTheEnd ? 0 : kExitInterrupted});
  if (signals.Err()) return AgentFail(io, verb, signals.Err());
  const base::Context& ctx = signals.ctx();

  if (verb == "watch") return RunWatch(ctx, io, f);
  if (verb == "agents") return RunAgents(ctx, io, f);
  if (verb == "prompt") return RunPrompt(ctx, io, f);
  if (verb == "wait") return RunWait(ctx, io, f);
  return RunAbort(ctx, io, f);
}

}  // namespace

int RunAgent(std::string_view verb, std::string_view joinURL, const std::vector<std::string>& args, int inFd,
             std::ostream& out, std::ostream& err) {
  AgentFlags f;
  if (int code = ParseAgent(verb, joinURL, args, out, err, f); code != -1) return code;

  AgentIO io;
  io.inFd = inFd;
  std::tie(io.out, io.err) = flow::Output::Pair(out, err);
  io.outFd = &out == &std::cout ? STDOUT_FILENO : -1;
  io.errFd = &err == &std::cerr ? STDERR_FILENO : -1;
  int code = RunVerb(verb, io, f);
  // Whatever is queued is written before the code is known: a reader that
  // goes away while it is written ends the verb as one that went away
  // earlier does, however the verb itself ended.
  FinishOutputs(io.out, io.err);
  return io.OutGone() ? kExitOutputGone : code;
}

}  // namespace zelk::cmd
