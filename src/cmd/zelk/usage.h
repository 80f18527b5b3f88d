// The program's usage texts.
#pragma once

namespace zelk::cmd {

// The main usage text, printed by the help words and after an unknown
// command.
const char* MainUsage();

// The default run's own usage text: its paragraph, flags, the debugging-port
// protection and the older edition's flags, as in the main text.
const char* DefaultUsage();

// The paragraph on the debugging ports wendle never reaches, as the usage
// texts of the linking commands end with it.
const char* DebugPortsText();

}  // namespace zelk::cmd
