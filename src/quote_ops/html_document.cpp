// HTML5 parsing and CSS selection through modest (myhtml + mycss + finder), and the text
// normalisation of elements.
#include <fmt/format.h>
#include <locale.h>
#include <malloc.h>
#include <modest/finder/finder.h>
#include <mycss/mycss.h>
#include <mycss/selectors/init.h>
#include <myhtml/myhtml.h>
#include <myhtml/tree.h>

#include <algorithm>
#include <cctype>
#include <clocale>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <ctime>
#include <cwctype>
#include <exception>
#include <mutex>
#include <new>
#include <unordered_set>
#include <utility>

#include "base/base.hpp"
#include "models/json_error.hpp"
#include "platform/platform.hpp"
#include "quote_ops/extract_internal.hpp"

namespace {
// What the engine holds that it allocated on this thread, less what it freed on it.
thread_local std::ptrdiff_t engine_bytes = 0;

std::ptrdiff_t usable_size(void* block) {
    return static_cast<std::ptrdiff_t>(malloc_usable_size(block));
}
}  // namespace

// The engine takes all its memory through these four functions of its port layer, declared in its
// public header so that a program can supply its own. They do what the engine's own do and count
// what it holds, so that a parse can be stopped once its tree outgrows its page (see ParseWatch).
// They are exported: the engine's shared library then calls these instead of its own.
extern "C" {
[[gnu::visibility("default")]] void* mycore_malloc(size_t size) {
    void* block = std::malloc(size);
    if (block) engine_bytes += usable_size(block);
    return block;
}

[[gnu::visibility("default")]] void* mycore_calloc(size_t num, size_t size) {
    void* block = std::calloc(num, size);
    if (block) engine_bytes += usable_size(block);
    return block;
}

[[gnu::visibility("default")]] void* mycore_realloc(void* dst, size_t size) {
    const std::ptrdiff_t before = dst ? usable_size(dst) : 0;
    void* block = std::realloc(dst, size);
    if (block)
        engine_bytes += usable_size(block) - before;
    else if (size == 0)  // freed
        engine_bytes -= before;
    return block;
}

[[gnu::visibility("default")]] void* mycore_free(void* dst) {
    if (dst) engine_bytes -= usable_size(dst);
    std::free(dst);
    return nullptr;
}
}

namespace morrowdesk::quote_ops {

namespace {

// Lower-casing must not depend on the process locale; C.UTF-8 carries the Unicode tables.
void append_text(std::string& out, std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len = 0;
        std::uint32_t cp = base::decode_utf8(text, i, len);
        if (base::is_unicode_white_space(cp)) {
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else {
            out.append(text.substr(i, len));
        }
        i += len;
    }
}

void gather_text(myhtml_tree_node_t* node, std::string& out) {
    for (auto* child = myhtml_node_child(node); child; child = myhtml_node_next(child)) {
        auto tag = myhtml_node_tag_id(child);
        if (tag == MyHTML_TAG__TEXT) {
            std::size_t len = 0;
            const char* t = myhtml_node_text(child, &len);
            if (t) {
                // Neighbouring text nodes are always separated by one space.
                if (!out.empty() && out.back() != ' ') out += ' ';
                append_text(out, std::string_view(t, len));
            }
        } else if (tag != MyHTML_TAG__COMMENT) {
            gather_text(child, out);
        }
    }
}

bool is_html_tag(myhtml_tree_node_t* node, myhtml_tag_id_t tag) {
    return myhtml_node_tag_id(node) == tag && myhtml_node_namespace(node) == MyHTML_NAMESPACE_HTML;
}

// The engine accepts a selector that stops half-way ("div[", "a >", "a,") and leaves an
// empty part in it; such a list is refused here, as browsers refuse it.
bool list_is_complete(const mycss_selectors_list_t* list) {
    if ((list->flags & MyCSS_SELECTORS_FLAGS_SELECTOR_BAD) || list->entries_list_length == 0)
        return false;
    for (std::size_t i = 0; i < list->entries_list_length; ++i) {
        const mycss_selectors_entry_t* e = list->entries_list[i].entry;
        if (!e) return false;
        for (; e; e = e->next) {
            if (e->type == MyCSS_SELECTORS_TYPE_UNDEF ||
                (e->flags & MyCSS_SELECTORS_FLAGS_SELECTOR_BAD))
                return false;
            if (e->type == MyCSS_SELECTORS_TYPE_PSEUDO_CLASS_FUNCTION &&
                (e->sub_type == MyCSS_SELECTORS_SUB_TYPE_PSEUDO_CLASS_FUNCTION_NOT ||
                 e->sub_type == MyCSS_SELECTORS_SUB_TYPE_PSEUDO_CLASS_FUNCTION_HAS ||
                 e->sub_type == MyCSS_SELECTORS_SUB_TYPE_PSEUDO_CLASS_FUNCTION_MATCHES ||
                 e->sub_type == MyCSS_SELECTORS_SUB_TYPE_PSEUDO_CLASS_FUNCTION_CURRENT)) {
                const auto* inner = static_cast<const mycss_selectors_list_t*>(e->value);
                if (!inner || !list_is_complete(inner)) return false;
            }
            if (e->type == MyCSS_SELECTORS_TYPE_PSEUDO_CLASS_FUNCTION &&
                e->sub_type == MyCSS_SELECTORS_SUB_TYPE_PSEUDO_CLASS_FUNCTION_UNKNOWN)
                return false;
        }
    }
    return true;
}

// Unclosed brackets, parentheses or quotes ("a[x=", "a:not(b") are cut off silently by the
// engine at the end of the text. Square brackets never nest in a valid selector, and a ']'
// after a malformed attribute selector ("[]]", "a[x y]]", "[a=[]]") sends the engine's parser
// into an endless loop, so these are checked before the engine sees the text.
bool brackets_balanced(std::string_view s) {
    int square = 0, round = 0;
    char quote = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '\\') {
            ++i;
            continue;
        }
        if (quote) {
            if (c == quote) quote = 0;
            continue;
        }
        if (c == '"' || c == '\'')
            quote = c;
        else if (c == '[') {
            if (++square > 1) return false;
        } else if (c == ']')
            --square;
        else if (c == '(')
            ++round;
        else if (c == ')')
            --round;
        if (square < 0 || round < 0) return false;
    }
    return square == 0 && round == 0 && quote == 0;
}

// Setting up the engine's parser objects costs far more than parsing a short selector or a
// small page (large tables, hundreds of allocations), so each thread keeps one set and hands it
// to the next user. A user that finds the set taken (a document inside another) makes its own.
// A parse tree keeps the memory of the largest page it ever held, so a tree is only kept after
// a small page; large pages get a tree of their own that goes back to the system with them.
constexpr std::size_t REUSED_TREE_INPUT_LIMIT = 16 * 1024;

// A tree takes tens of times its input. Across threads at most this much input is held as trees
// at once, and a page above it is parsed alone: ten large pages of a quote run never hold ten
// trees together, while small pages pass side by side.
constexpr std::size_t PARSE_BUDGET = 8 * 1024 * 1024;
// Freed trees of pages from this size up are handed back to the system at once: each thread's
// allocator arena would otherwise keep the largest tree it ever held.
constexpr std::size_t TRIM_AFTER_INPUT = 1024 * 1024;
// The cancel and time checks run once every this many tokens (the depth check runs at each):
// with the depth bounded, that many tokens take the tree builder well under a millisecond.
constexpr std::size_t TOKENS_BETWEEN_LOOKS = 256;

class ParseBudget {
public:
    // Waits until `bytes` (capped at the whole budget) are free. A thread that already holds a
    // share (a document inside another) takes none, so it can never wait for itself.
    std::size_t take(std::size_t bytes) {
        if (held_by_this_thread > 0) return 0;
        const std::size_t want = std::min(std::max<std::size_t>(bytes, 1), PARSE_BUDGET);
        std::unique_lock lock(mutex_);
        freed_.wait(lock, [&] { return used_ + want <= PARSE_BUDGET; });
        used_ += want;
        held_by_this_thread = want;
        return want;
    }
    void give_back(std::size_t taken) {
        if (taken == 0) return;
        held_by_this_thread = 0;
        {
            std::lock_guard lock(mutex_);
            used_ -= taken;
        }
        freed_.notify_all();
    }

private:
    static thread_local std::size_t held_by_this_thread;
    std::mutex mutex_;
    std::condition_variable freed_;
    std::size_t used_ = 0;
};
thread_local std::size_t ParseBudget::held_by_this_thread = 0;
ParseBudget parse_budget;

}  // namespace

namespace detail {
// Outside the file-local namespace: HtmlDocument::Impl holds one.
struct HtmlParser {
    myhtml_t* html = nullptr;
    myhtml_tree_t* tree = nullptr;
    void destroy() {
        if (tree) myhtml_tree_destroy(tree);
        if (html) myhtml_destroy(html);
        tree = nullptr;
        html = nullptr;
    }
};
}  // namespace detail

namespace {
using detail::HtmlParser;

struct CssParser {
    mycss_t* css = nullptr;
    mycss_entry_t* entry = nullptr;
    void destroy() {
        if (entry) mycss_entry_destroy(entry, true);
        if (css) mycss_destroy(css, true);
        entry = nullptr;
        css = nullptr;
    }
};

struct SpareParsers {
    HtmlParser html;
    CssParser css;
    ~SpareParsers() {
        html.destroy();
        css.destroy();
    }
};
thread_local SpareParsers spare_parsers;

HtmlParser take_html_parser() {
    HtmlParser p = std::exchange(spare_parsers.html, HtmlParser{});
    if (p.tree) return p;
    // Single-threaded parse mode: no worker threads of the engine's own.
    p.html = myhtml_create();
    if (!p.html || myhtml_init(p.html, MyHTML_OPTIONS_PARSE_MODE_SINGLE, 1, 0) != MyCORE_STATUS_OK)
        throw std::bad_alloc();
    p.tree = myhtml_tree_create();
    if (!p.tree || myhtml_tree_init(p.tree, p.html) != MyCORE_STATUS_OK) {
        p.destroy();
        throw std::bad_alloc();
    }
    return p;
}

// A parser whose parse was cut short is never reused.
void give_back_html_parser(HtmlParser p, std::size_t input_size, bool finished) {
    if (spare_parsers.html.tree || input_size > REUSED_TREE_INPUT_LIMIT || !finished) {
        p.destroy();
        return;
    }
    myhtml_tree_clean(p.tree);
    spare_parsers.html = p;
}

// The selector engine's own parser (a thread's spare set while it is in use).
class SelectorParser {
public:
    SelectorParser() : p_(std::exchange(spare_parsers.css, CssParser{})) {
        if (p_.entry) return;
        p_.css = mycss_create();
        p_.entry = mycss_entry_create();
        if (!p_.css || !p_.entry || mycss_init(p_.css) != MyCORE_STATUS_OK ||
            mycss_entry_init(p_.css, p_.entry) != MyCORE_STATUS_OK) {
            p_.destroy();
            throw std::bad_alloc();
        }
    }
    ~SelectorParser() {
        if (spare_parsers.css.entry) {
            p_.destroy();
            return;
        }
        mycss_entry_clean_all(p_.entry);
        spare_parsers.css = p_;
    }
    SelectorParser(const SelectorParser&) = delete;
    SelectorParser& operator=(const SelectorParser&) = delete;

    // Nothing when the list does not parse (or holds a part the engine cannot take).
    mycss_selectors_list_t* parse(std::string_view selector) {
        if (selector.empty()) return nullptr;
        // A namespace bar with no name after it ("|", "p, |") crashes the engine's matcher.
        for (std::size_t i = 0; i < selector.size(); ++i) {
            if (selector[i] != '|') continue;
            const auto next =
                i + 1 < selector.size() ? static_cast<unsigned char>(selector[i + 1]) : 0;
            if (!(std::isalnum(next) || next == '_' || next == '-' || next == '*' || next == '=' ||
                  next == '\\' || next >= 0x80))
                return nullptr;
        }
        if (!brackets_balanced(selector)) return nullptr;
        mystatus_t status = 0;
        auto* list = mycss_selectors_parse(mycss_entry_selectors(p_.entry), MyENCODING_UTF_8,
                                           selector.data(), selector.size(), &status);
        if (!list) return nullptr;
        if (status != MyCORE_STATUS_OK || !list_is_complete(list)) {
            release(list);
            return nullptr;
        }
        return list;
    }
    void release(mycss_selectors_list_t* list) {
        mycss_selectors_list_destroy(mycss_entry_selectors(p_.entry), list, true);
    }

private:
    CssParser p_;
};

bool is_html_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

bool starts_with_name(std::string_view s, std::size_t at, std::string_view name) {
    if (at > s.size() || s.size() - at < name.size()) return false;
    for (std::size_t k = 0; k < name.size(); ++k)
        if (std::tolower(static_cast<unsigned char>(s[at + k])) != name[k]) return false;
    const std::size_t after = at + name.size();
    return after == s.size() || is_html_space(s[after]) || s[after] == '/' || s[after] == '>';
}

// Where the tag whose attributes start at `at` ends ('>' outside quoted attribute values).
std::size_t tag_end(std::string_view s, std::size_t at) {
    for (std::size_t i = at; i < s.size(); ++i) {
        if (s[i] == '>') return i;
        if (s[i] != '=') continue;
        std::size_t v = i + 1;
        while (v < s.size() && is_html_space(s[v])) ++v;
        if (v < s.size() && (s[v] == '"' || s[v] == '\'')) {
            i = s.find(s[v], v + 1);
            if (i == std::string_view::npos) return i;
        } else {
            i = v - 1;
        }
    }
    return std::string_view::npos;
}

// Before <head> the parser ignores white space (the initial, before-html and before-head modes).
// The engine skips it by moving the start of the text it keeps, and merging text read at the end
// of the page into that text later copies between overlapping memory in the engine. The same
// white space removed here leaves the document as it was: only white space between the
// comments, doctype, <html> tag and ignored end tags in front of the content goes.
std::string_view without_skipped_white_space(std::string_view body, std::string& storage) {
    std::size_t i = 0;
    std::size_t kept = 0;  // body[kept, i) is still to be copied
    bool removed = false;
    while (true) {
        std::size_t j = i;
        while (j < body.size() && is_html_space(body[j])) ++j;
        if (j > i) {
            storage.append(body.substr(kept, i - kept));
            kept = j;
            removed = true;
        }
        i = j;
        std::size_t end = std::string_view::npos;
        const std::string_view rest = body.substr(i);
        if (rest.starts_with("<!--")) {
            if (rest.starts_with("<!-->"))
                end = i + 4;
            else if (rest.starts_with("<!--->"))
                end = i + 5;
            else if (auto close = body.find("-->", i + 4); close != std::string_view::npos)
                end = close + 2;
        } else if (rest.starts_with("<!") || rest.starts_with("<?")) {
            end = body.find('>', i + 2);
        } else if (rest.starts_with("<") && starts_with_name(body, i + 1, "html")) {
            end = tag_end(body, i + 5);
        } else if (rest.starts_with("</") && rest.size() > 2 &&
                   ((rest[2] >= 'a' && rest[2] <= 'z') || (rest[2] >= 'A' && rest[2] <= 'Z'))) {
            // These end the part before the content; any other end tag there is ignored.
            if (starts_with_name(body, i + 2, "head") || starts_with_name(body, i + 2, "body") ||
                starts_with_name(body, i + 2, "html") || starts_with_name(body, i + 2, "br"))
                break;
            end = tag_end(body, i + 2);
        }
        if (end == std::string_view::npos) break;
        i = end + 1;
    }
    if (!removed) return body;
    storage.append(body.substr(kept));
    return storage;
}

// The processor time the calling thread has used: the parse runs on it alone (the engine is set
// up without threads of its own), and time the machine gives to others never counts.
std::chrono::nanoseconds thread_cpu_time() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

bool nested_too_deep(const myhtml_tree_t* tree) {
    return tree->open_elements->length > detail::HTML_DEPTH_LIMIT ||
           tree->active_formatting->length > detail::HTML_DEPTH_LIMIT;
}

std::string too_deep_failure() {
    return fmt::format("HTML page nests elements deeper than {} levels", detail::HTML_DEPTH_LIMIT);
}

// The memory a page's parse may take: proportional to the page, so that copies the parser makes
// of elements left open are refused while a page of any content up to the input limit parses.
std::size_t tree_limit(std::size_t input_size) {
    return std::min(
        detail::HTML_TREE_BASE_BYTES + detail::HTML_TREE_BYTES_PER_INPUT_BYTE * input_size,
        detail::HTML_TREE_LIMIT_BYTES);
}

// Watches a parse from inside the engine: it is called before each token goes into the tree.
// The stack of open elements and the list of formatting elements to reopen must stay within the
// depth limit (each new element looks through them, so beyond it the work grows with the square
// of the depth): that is checked at every token, so the limit holds wherever the nesting falls.
// So is the memory the engine took since the parse began: one token's step copies at most the
// formatting elements the depth limit lets stay open, so a refused page ends near its limit.
// Every few hundred tokens it also asks whether the caller and the process still want the result
// and whether the parse has used up its processor time.
class ParseWatch {
public:
    ParseWatch(std::size_t input_size, const Cancelled& cancelled,
               std::chrono::milliseconds time_limit)
        : cancelled_(cancelled),
          time_limit_(time_limit),
          cpu_deadline_(thread_cpu_time() + time_limit),
          bytes_at_start_(engine_bytes),
          tree_limit_(tree_limit(input_size)) {}

    // Stopping: the tree is built no further and the tokenizer's own stop state makes it drop
    // the rest of the input, so a refused page costs no more than what was read up to then.
    static void* before_token(myhtml_tree_t* tree, myhtml_token_node_t*, void* ctx) {
        auto* self = static_cast<ParseWatch*>(ctx);
        if (!self->stopped()) self->look(tree);
        if (self->stopped()) {
            myhtml_tree_parse_flags_set(tree, MyHTML_TREE_PARSE_FLAGS_WITHOUT_PROCESS_TOKEN);
            myhtml_tokenizer_state_set(tree) = MyHTML_TOKENIZER_STATE_PARSE_ERROR_STOP;
        }
        return ctx;
    }

    // After the engine returned: the step of the last token is checked here, and an exception
    // caught inside the engine (which cannot pass through it) is thrown on.
    std::optional<std::string> finish(const myhtml_tree_t* tree) {
        if (error_) std::rethrow_exception(error_);
        if (!failure_ && nested_too_deep(tree)) failure_ = too_deep_failure();
        if (!failure_ && too_large()) failure_ = too_large_failure();
        return failure_;
    }

    bool stopped() const { return failure_ || error_; }

private:
    void look(const myhtml_tree_t* tree) {
        try {
            if (nested_too_deep(tree)) {
                failure_ = too_deep_failure();
                return;
            }
            if (too_large()) {
                failure_ = too_large_failure();
                return;
            }
            if (tokens_to_next_look_ > 0) {
                --tokens_to_next_look_;
                return;
            }
            tokens_to_next_look_ = TOKENS_BETWEEN_LOOKS;
            if (platform::shutdown_begun() || (cancelled_ && cancelled_()))
                failure_ = "HTML parsing cancelled";
            else if (thread_cpu_time() >= cpu_deadline_)
                failure_ = fmt::format("HTML parsing stopped at its time limit of {} ms",
                                       time_limit_.count());
        } catch (...) {
            error_ = std::current_exception();
        }
    }

    bool too_large() const {
        return engine_bytes - bytes_at_start_ > static_cast<std::ptrdiff_t>(tree_limit_);
    }
    std::string too_large_failure() const {
        constexpr std::size_t MiB = 1024 * 1024;
        return fmt::format("HTML parsing stopped at its memory limit of {} MiB",
                           (tree_limit_ + MiB - 1) / MiB);
    }

    const Cancelled& cancelled_;
    std::chrono::milliseconds time_limit_;
    std::chrono::nanoseconds cpu_deadline_;
    std::ptrdiff_t bytes_at_start_;
    std::size_t tree_limit_;
    std::size_t tokens_to_next_look_ = 0;
    std::optional<std::string> failure_;
    std::exception_ptr error_;
};

// Parses the page in one go (the engine finds the text of every token by walking its list of
// input pieces, so feeding it in pieces makes a large page cost the square of their number),
// watched as above. A failure text when the watch stopped the parse.
std::optional<std::string> parse_watched(myhtml_tree_t* tree, std::string_view body,
                                         const Cancelled& cancelled,
                                         std::chrono::milliseconds time_limit) {
    ParseWatch watch(body.size(), cancelled, time_limit);
    myhtml_encoding_set(tree, MyENCODING_UTF_8);
    myhtml_callback_before_token_done_set(tree, &ParseWatch::before_token, &watch);
    struct Unset {
        myhtml_tree_t* tree;
        ~Unset() { myhtml_callback_before_token_done_set(tree, nullptr, nullptr); }
    } unset{tree};
    // A stopped tokenizer reports a failure of its own: the watch's reason comes first.
    const mystatus_t read = myhtml_parse_chunk(tree, body.data(), body.size());
    if (auto failure = watch.finish(tree)) return failure;
    if (read != MyCORE_STATUS_OK) throw std::bad_alloc();
    const mystatus_t ended = myhtml_parse_chunk_end(tree);
    if (auto failure = watch.finish(tree)) return failure;
    if (ended != MyCORE_STATUS_OK) throw std::bad_alloc();
    return std::nullopt;
}

}  // namespace

std::string collapse_white_space(std::string_view text) {
    std::string out;
    append_text(out, text);
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

namespace detail {

struct HtmlDocument::Impl {
    HtmlParser parser;
    myhtml_tree_t* tree = nullptr;
    std::size_t input_size = 0;
    std::string normalised;  // the page as parsed, when it had to change
    std::size_t budget_taken = 0;
    std::optional<std::string> failure;
    bool finished = false;  // parsed to the end: a parse stopped or thrown out of is never reused

    ~Impl() {
        if (parser.tree) give_back_html_parser(parser, input_size, finished);
        normalised = std::string();
        if (input_size >= TRIM_AFTER_INPUT) malloc_trim(0);
        parse_budget.give_back(budget_taken);
    }

    // The found nodes in document order, each once. One walk without recursion (a page may nest
    // elements thousands deep) that ends at the last of them: only the found nodes are
    // remembered, never a number for every node of a page of millions.
    std::vector<HtmlNode> in_document_order(const std::vector<HtmlNode>& found) const {
        std::unordered_set<HtmlNode> pending(found.begin(), found.end());
        std::vector<HtmlNode> ordered;
        ordered.reserve(pending.size());
        myhtml_tree_node_t* root = myhtml_tree_get_document(tree);
        auto* node = myhtml_node_child(root);
        while (node && !pending.empty()) {
            if (pending.erase(node) > 0) ordered.push_back(node);
            if (auto* child = myhtml_node_child(node)) {
                node = child;
                continue;
            }
            while (node && node != root && !myhtml_node_next(node)) node = myhtml_node_parent(node);
            node = node && node != root ? myhtml_node_next(node) : nullptr;
        }
        // A node the finder reaches outside the child links (broken markup the parser
        // re-parented) keeps its place after the others.
        for (HtmlNode n : found)
            if (pending.erase(n) > 0) ordered.push_back(n);
        return ordered;
    }
};

HtmlDocument::HtmlDocument(std::string_view body, const Cancelled& cancelled,
                           std::chrono::milliseconds time_limit)
    : impl_(std::make_unique<Impl>()) {
    // The parser takes tens of times its input in memory: it only ever sees a bounded
    // prefix (downloads are capped already; this holds for every other source too).
    if (body.size() > HTML_INPUT_LIMIT) {
        std::size_t cut = HTML_INPUT_LIMIT;
        while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
        body = body.substr(0, cut);
    }
    impl_->budget_taken = parse_budget.take(body.size());
    body = without_skipped_white_space(body, impl_->normalised);
    impl_->parser = take_html_parser();
    impl_->tree = impl_->parser.tree;
    impl_->input_size = body.size();
    impl_->failure = parse_watched(impl_->tree, body, cancelled, time_limit);
    impl_->finished = !impl_->failure;
}

HtmlDocument::~HtmlDocument() = default;

const std::optional<std::string>& HtmlDocument::failure() const { return impl_->failure; }

std::optional<std::vector<HtmlNode>> HtmlDocument::select(std::string_view selector) const {
    SelectorParser parser;
    mycss_selectors_list_t* list = parser.parse(selector);
    if (!list) return std::nullopt;
    if (impl_->failure) {
        parser.release(list);
        return std::vector<HtmlNode>{};
    }
    modest_finder_t* finder = modest_finder_create_simple();
    myhtml_collection_t* found = nullptr;
    modest_finder_by_selectors_list(finder, myhtml_tree_get_document(impl_->tree), list, &found);
    std::vector<HtmlNode> nodes;
    if (found) {
        nodes.assign(found->list, found->list + found->length);
        myhtml_collection_destroy(found);
    }
    modest_finder_destroy(finder, true);
    parser.release(list);
    // The finder answers selector by selector; a list ("a, b") must come in document order.
    if (nodes.size() > 1) nodes = impl_->in_document_order(nodes);
    return nodes;
}

bool selector_parses(std::string_view selector) {
    SelectorParser parser;
    auto* list = parser.parse(selector);
    if (!list) return false;
    parser.release(list);
    return true;
}

std::string normalize_cell_text(HtmlNode element) {
    std::string out;
    gather_text(element, out);
    if (!out.empty() && out.back() == ' ') out.pop_back();
    if (!out.empty() && out.front() == ' ') out.erase(0, 1);
    return out;
}

std::vector<std::string> row_cells(HtmlNode row) {
    std::vector<std::string> cells;
    for (auto* c = myhtml_node_child(row); c; c = myhtml_node_next(c))
        if (is_html_tag(c, MyHTML_TAG_TD) || is_html_tag(c, MyHTML_TAG_TH))
            cells.push_back(normalize_cell_text(c));
    return cells;
}

namespace {
void collect_rows_below(HtmlNode node, std::vector<HtmlNode>& rows) {
    for (auto* c = myhtml_node_child(node); c; c = myhtml_node_next(c)) {
        if (is_html_tag(c, MyHTML_TAG_TR)) rows.push_back(c);
        collect_rows_below(c, rows);  // rows of tables nested in cells count too
    }
}
}  // namespace

void collect_rows(HtmlNode container, std::vector<HtmlNode>& rows) {
    if (is_html_tag(container, MyHTML_TAG_TR))
        rows.push_back(container);
    else
        collect_rows_below(container, rows);
}

}  // namespace detail
}  // namespace morrowdesk::quote_ops
