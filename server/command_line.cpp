/*
 * Turns the server's arguments into a ParsedCommandLine. parseCommandLine walks argv, treats
 * --help and -h as a flag, takes the value of --clients or --company from after '=' or from the
 * next argument, and hands it to a checker. Each checker writes its std::optional only on success
 * and returns the refusal message, or "" when it accepts. Because the loop runs only while the
 * error is empty, the first refusal ends the parse.
 */
#include "server/command_line.h"

#include "records/gbk.h"

#include <charconv>
#include <cstring>
#include <string_view>

// Changing either limit fails the build until the usage text below is changed to match.
static_assert(mostClients == 1000 && longestCompanyName == 200, "the usage text names both limits");

const char* const usageText =
    "Usage: KestoServer [--clients N] [--company NAME]\n"
    "  --clients N     serve N clients at the same time (1 to 1000); set it to the\n"
    "                  number of counters plus one. Stored in the database's settings.\n"
    "  --company NAME  the shop's name, shown at every counter and printed at the head\n"
    "                  of every list: at most 200 bytes in GBK (about 100 Chinese\n"
    "                  characters). Stored in the database.\n"
    "Without options the server serves its database as its settings say.\n";

namespace {

std::string clientsValue(std::string_view text, std::optional<int4>& out) {
    int4 value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must use the whole text. "12x" leaves `end` short of the text's end, and "" or "
    // 5" gives an error. Values too large for int4 give result_out_of_range, and 0 or 1001 fail
    // the range check.
    if (error != std::errc() || end != text.data() + text.size() || value < 1 || value > mostClients) {
        return "KestoServer: --clients takes a whole number from 1 to " + std::to_string(mostClients) +
               ", not \"" + std::string(text) + "\".";
    }
    out = value;
    // An empty message means the value was taken; the caller stores it as parsed.error, so the
    // loop goes on.
    return "";
}

// Spaces, tabs and other control characters, and the ideographic space that a Chinese
// keyboard types: a name of nothing else would head every printout blank.
bool blank(std::string_view text) {
    constexpr std::string_view ideographicSpace = "\xE3\x80\x80";
    while (!text.empty()) {
        // The unsigned cast keeps UTF-8 bytes of 0x80 and above, which are negative as char, from
        // counting as control characters.
        if (static_cast<unsigned char>(text.front()) <= ' ') {
            text.remove_prefix(1);
        } else if (text.starts_with(ideographicSpace)) {
            text.remove_prefix(ideographicSpace.size());
        } else {
            return false;
        }
    }
    return true;
}

std::string companyValue(std::string_view text, std::optional<std::string>& out) {
    // "--company=" and "--company ''" both reach here with an empty value.
    if (text.empty()) {
        return "KestoServer: --company needs the shop's name.";
    }
    if (blank(text)) {
        return "KestoServer: --company needs the shop's name, not only spaces.";
    }
    std::string gbk;
    try {
        // The name is converted before its length is checked, so the limit counts GBK bytes. A
        // Chinese character is three bytes in UTF-8 but two in GBK.
        gbk = toGbk(text);
    } catch (const GbkError& e) {
        return "KestoServer: the company name cannot be stored: " + std::string(e.what()) +
               " (names are stored in GBK; use characters that GBK holds).";
    }
    if (gbk.size() > longestCompanyName) {
        return "KestoServer: the company name is too long (at most " + std::to_string(longestCompanyName) +
               " bytes in GBK, about half as many Chinese characters).";
    }
    out = gbk;
    return "";
}

}  // namespace

ParsedCommandLine parseCommandLine(int argc, const char* const* argv) {
    ParsedCommandLine parsed;
    // --help does not end the loop, so "--help --bogus" is still refused.
    for (int i = 1; i < argc && parsed.error.empty(); i++) {
        std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            parsed.help = true;
            continue;
        }
        // Without '=', find returns npos and substr keeps the whole argument as the name.
        std::string_view name = arg.substr(0, arg.find('='));
        bool known = name == "--clients" || name == "--company";
        std::optional<std::string_view> value;
        // A name shorter than the argument means an '=' follows it; the value after it may be
        // empty.
        if (known && name.size() < arg.size()) {
            value = arg.substr(name.size() + 1);
        } else if (known && i + 1 < argc) {
            // The next argument is taken whatever it holds: "--company --clients" names the shop
            // "--clients".
            value = std::string_view(argv[++i]);
        }
        if (!known) {
            parsed.error = "KestoServer: unknown option \"" + std::string(arg) + "\".\n" + usageText;
        } else if (!value) {
            parsed.error = "KestoServer: " + std::string(name) + " needs a value.\n" + usageText;
        } else if (name == "--clients") {
            // A repeated option overwrites the earlier value.
            parsed.error = clientsValue(*value, parsed.settings.maxClient);
        } else {
            parsed.error = companyValue(*value, parsed.settings.company);
        }
    }
    return parsed;
}
