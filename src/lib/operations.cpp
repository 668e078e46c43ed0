// Fills the command table's operation slots with the modules that own them. A slot left
// empty keeps its command unknown to the front end.

#include "command_ops/command_ops.hpp"
#include "file_io/file_io.hpp"
#include "lib/host_internal.hpp"

namespace morrowdesk::lib {

void install_operations() {
    auto& ops = command_ops::operations();
    ops.cancel_blocked_waits = [] { file_io::cancel_blocked_waits(); };
}

}  // namespace morrowdesk::lib
