// The root of a shared folder: opened once when the folder is loaded and
// held for as long as it is shared, as beneath/root.h holds a folder.
//
// Thread-safety: as beneath/root.h.
#pragma once

#include "beneath/root.h"
#include "caps/fs/sys.h"

namespace zelk::caps::fs {

using beneath::Root;

}  // namespace zelk::caps::fs
