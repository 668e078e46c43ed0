// The processor time of parsing one HTML page: a bare parse with the parser library (set up and
// parse, nothing else) against the product's parse of the same page (HtmlDocument, with its
// depth, memory, cancel and time watch), alternating, each --runs times. One JSON line:
//
//     build/bench/html_parse_bench PAGE [--runs 3]
//
// Times are the thread's own processor time, so the load of the machine changes them little.
#include <malloc.h>
#include <myhtml/myhtml.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "quote_ops/extract_internal.hpp"

namespace {

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double bare_parse(std::string_view page) {
    const double start = thread_cpu_seconds();
    myhtml_t* html = myhtml_create();
    myhtml_init(html, MyHTML_OPTIONS_PARSE_MODE_SINGLE, 1, 0);
    myhtml_tree_t* tree = myhtml_tree_create();
    myhtml_tree_init(tree, html);
    myhtml_parse(tree, MyENCODING_UTF_8, page.data(), page.size());
    const double spent = thread_cpu_seconds() - start;
    myhtml_tree_destroy(tree);
    myhtml_destroy(html);
    malloc_trim(0);  // as the product does after a large page: each parse starts alike
    return spent;
}

double document_parse(std::string_view page, bool& failed) {
    const double start = thread_cpu_seconds();
    morrowdesk::quote_ops::detail::HtmlDocument doc(page);
    const double spent = thread_cpu_seconds() - start;
    failed = doc.failure().has_value();
    return spent;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string list(const std::vector<double>& v) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%s%.3f", i ? ", " : "", v[i]);
        out += buf;
    }
    return out + "]";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: html_parse_bench PAGE [--runs N]\n");
        return 2;
    }
    int runs = 3;
    for (int i = 2; i + 1 < argc; ++i)
        if (std::string_view(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    std::ifstream in(argv[1], std::ios::binary);
    const std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (page.empty()) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 2;
    }
    std::vector<double> bare, document;
    bool failed = false;
    for (int r = 0; r < runs; ++r) {
        bare.push_back(bare_parse(page));
        document.push_back(document_parse(page, failed));
    }
    std::printf(
        "{\"page_mb\": %.1f, \"bare_parse_cpu_s\": %s, \"document_parse_cpu_s\": %s, "
        "\"document_failed\": %s, \"cpu_ratio_median\": %.2f}\n",
        static_cast<double>(page.size()) / (1024.0 * 1024.0), list(bare).c_str(),
        list(document).c_str(), failed ? "true" : "false", median(document) / median(bare));
    return failed ? 1 : 0;
}
