// zelk unpair: lists and forgets the wendle pages paired with this computer
// through zelk open or zelk pair, and closes at once the live link of a page
// it forgets in every running session that knows how ("revoke" on its
// control socket). It binds nothing, never loads or makes the loopback
// identity and serves no control socket of its own.
//
// Thread-safety: runs on the command's thread.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace zelk::cmd {

const char* UnpairUsage();

// The words after "unpair"; the exit code.
int RunUnpair(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace zelk::cmd
