// The server-list reader (the servers file, an imported list, the configuration's lists).

#include "fuzz_input.hpp"
#include "models/models.hpp"

namespace models = morrowdesk::models;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto file = models::parse_server_config_json(text); !file) {
        (void)file.error().display();
    }
    (void)models::parse_quote_servers_json(text);
    (void)models::parse_import_servers_json(text);
    (void)models::parse_statistics_servers_json(text);
    return 0;
}
