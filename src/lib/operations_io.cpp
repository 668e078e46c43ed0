// The import, export and log-file commands: io_ops answers them as they are.

#include "command_ops/command_ops.hpp"
#include "io_ops/io_ops.hpp"
#include "lib/host_internal.hpp"

namespace morrowdesk::lib {

void install_io_operations(command_ops::Operations& ops) {
    ops.pick_csv_file = &io_ops::pick_csv_file;
    ops.export_csv = &io_ops::export_csv;
    ops.export_excel = &io_ops::export_excel;
    ops.open_body = &io_ops::open_body;
    ops.open_url = &io_ops::open_url;
    ops.get_log_path = &io_ops::get_log_path;
    ops.read_log_content = &io_ops::read_log_content;
    ops.show_log_file = &io_ops::show_log_file;
}

}  // namespace morrowdesk::lib
