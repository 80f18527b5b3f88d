// The program's usage texts.
#pragma once

namespace zelk::cmd {

// The main usage text, printed by the help words and after an unknown
// command.
const char* MainUsage();

// The default run's own usage text: its paragraph, flags, the debugging-port
// protection and the older edition's flags, as in the main text.
const char* DefaultUsage();

// The "Debugging ports:" section every usage text of a linking command ends
// with (or carries before its closing line), the same words in each.
const char* DebugPortsUsage();

}  // namespace zelk::cmd
