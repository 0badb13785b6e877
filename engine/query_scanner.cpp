/*
 * Turns a query's chain of elements into tokens: text elements are read character by character,
 * and each parameter element comes back whole as tkn_param with its type, address and referenced
 * table. scan moves from element to element through startElement, which resets the character and
 * line counters, so a token's position is its column on the current line of the current text
 * element. error turns such a column into the reported one (raised to firstPos, shifted by the
 * query's errorOffset) and throws Error. start must come before the first scan; unget and
 * peekPosition give one token of lookahead.
 */
#include "engine/query_scanner.h"

#include <charconv>

namespace {

// Past these sizes the scanner raises an error rather than keep growing svalue or identifier.
constexpr int maxStringLength = 4096;
constexpr int maxNameLength = 4096;

// '_' and '$' count as letters, so they may begin a name; digits may only continue one.
bool isLetter(int ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '_' || ch == '$'; }
bool isDigit(int ch) { return ch >= '0' && ch <= '9'; }

}  // namespace

void dbQueryScanner::start(dbQueryElement* first, int errorOffset) {
    startElement(first);
    firstPos = 0;
    offsetWithinStatement = errorOffset;
    pushedBack = false;
}

void dbQueryScanner::startConditionHere() {
    // Zero means unset, so a call at column 0 leaves firstPos open for a later call, while the
    // first nonzero column stays.
    if (firstPos == 0) firstPos = currPos - lineStart;
}

void dbQueryScanner::error(const char* message, int position) const {
    if (position < 0) {
        // currPos already points past the character just read; it is 0 right after a parameter or
        // at an element's start, hence the floor of 0.
        position = currPos - 1 - lineStart;
        if (position < 0) position = 0;
    }
    if (position < firstPos) {
        position = firstPos;
    }
    // The offset is added only when the sum stays non-negative: offset -10 with position 4 reports
    // 4.
    if (position + offsetWithinStatement >= 0) {
        position += offsetWithinStatement;
    }
    throw Error{message, position};
}

void dbQueryScanner::startElement(dbQueryElement* e) {
    element = e;
    currPos = 0;
    lineStart = 0;
    // A parameter or the end gets empty text, so text[currPos] finds the terminator at once.
    text = (e != nullptr && e->elementType == dbQueryElement::qExpression) ? (const char*)e->value : "";
    if (text == nullptr) text = "";
}

int dbQueryScanner::scan() {
    // lex and the token's values are untouched since the last scan, so they are simply returned
    // again.
    if (pushedBack) {
        pushedBack = false;
        return lex;
    }
    for (;;) {
        if (element == nullptr) {
            pos = currPos - lineStart;
            return lex = tkn_eof;
        }
        if (element->elementType != dbQueryElement::qExpression) {
            varType = element->elementType;
            varPtr = element->value;
            varRefTable = element->refTable;
            // The next element is started before returning, so the following scan goes on after
            // the parameter.
            startElement(element->next);
            pos = 0;
            return lex = tkn_param;
        }
        int ch = (unsigned char)text[currPos];
        if (ch == '\0') {
            if (element->next == nullptr) {
                // The end: positions stay at the end of the last text.
                element = nullptr;
                continue;
            }
            startElement(element->next);
            continue;
        }
        currPos += 1;
        // Positions count from the latest newline, so an error is reported as a column on its
        // line.
        if (ch == '\n') {
            lineStart = currPos;
            continue;
        }
        if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\f' || ch == '\v') {
            continue;
        }
        pos = currPos - 1 - lineStart;
        switch (ch) {
        case '(': return lex = tkn_lpar;
        case ')': return lex = tkn_rpar;
        case '[': return lex = tkn_lbr;
        case ']': return lex = tkn_rbr;
        case '.': return lex = tkn_dot;
        case ',': return lex = tkn_comma;
        case ':': return lex = tkn_colon;
        case '^': return lex = tkn_power;
        case '+': return lex = tkn_add;
        case '*': return lex = tkn_mul;
        case '/': return lex = tkn_div;
        case '=': return lex = tkn_eq;
        case '-':
            if (text[currPos] == '-') {
                while (text[currPos] != '\0' && text[currPos] != '\n') currPos += 1;
                continue;
            }
            return lex = tkn_sub;
        case '!':
            if (text[currPos] == '=') {
                currPos += 1;
                return lex = tkn_ne;
            }
            error("Invalid token '!'");
        case '|':
            // "||" is concatenation, returned as tkn_add like '+'.
            if (text[currPos] == '|') {
                currPos += 1;
                return lex = tkn_add;
            }
            error("Invalid token '|'");
        case '<':
            if (text[currPos] == '=') {
                currPos += 1;
                return lex = tkn_le;
            }
            // "<>" is a second spelling of "!=".
            if (text[currPos] == '>') {
                currPos += 1;
                return lex = tkn_ne;
            }
            return lex = tkn_lt;
        case '>':
            if (text[currPos] == '=') {
                currPos += 1;
                return lex = tkn_ge;
            }
            return lex = tkn_gt;
        case '\'':
            return lex = scanString();
        default:
            if (isDigit(ch)) return lex = scanNumber();
            if (isLetter(ch)) return lex = scanIdentifier();
            error("Invalid symbol");
        }
    }
}

int dbQueryScanner::scanString() {
    svalue.clear();
    for (;;) {
        int ch = (unsigned char)text[currPos];
        if (ch == '\0') {
            error("Unterminated character constant");
        }
        currPos += 1;
        // A doubled quote stands for one: 'O''Brien' gives O'Brien; a single quote ends the
        // constant.
        if (ch == '\'') {
            if (text[currPos] != '\'') break;
            currPos += 1;
        }
        if (svalue.size() >= (size_t)maxStringLength) {
            error("String constant too long");
        }
        svalue += (char)ch;
    }
    return tkn_sconst;
}

int dbQueryScanner::scanNumber() {
    // The first digit was already consumed by scan.
    int start = currPos - 1;
    while (isDigit(text[currPos])) currPos += 1;
    int ch = text[currPos];
    if (ch == '.' || ch == 'e' || ch == 'E') {
        if (ch == '.') {
            currPos += 1;
            while (isDigit(text[currPos])) currPos += 1;
        }
        ch = text[currPos];
        if (ch == 'e' || ch == 'E') {
            currPos += 1;
            if (text[currPos] == '+' || text[currPos] == '-') currPos += 1;
            while (isDigit(text[currPos])) currPos += 1;
        }
        const char* first = text + start;
        const char* last = text + currPos;
        // The whole span must parse: "1e" stops before the 'e', so ptr != last and the constant is
        // refused.
        auto result = std::from_chars(first, last, fvalue);
        if (result.ec != std::errc() || result.ptr != last) {
            error("Bad floating point constant");
        }
        return tkn_fconst;
    }
    int digits = currPos - start;
    // Nine digits at most (999999999) cannot overflow, so they are summed directly; longer ones go
    // through from_chars, which refuses values out of range.
    if (digits <= 9) {
        ivalue = 0;
        for (int i = start; i < currPos; i++) ivalue = ivalue * 10 + (text[i] - '0');
        return tkn_iconst;
    }
    auto result = std::from_chars(text + start, text + currPos, ivalue);
    if (result.ec != std::errc() || result.ptr != text + currPos) {
        error("Bad integer constant");
    }
    return tkn_iconst;
}

int dbQueryScanner::scanIdentifier() {
    int start = currPos - 1;
    for (;;) {
        int ch = (unsigned char)text[currPos];
        if (!isLetter(ch) && !isDigit(ch)) break;
        currPos += 1;
        if (currPos - start > maxNameLength) {
            error("Name too long");
        }
    }
    identifier.assign(text + start, currPos - start);
    // The symbol table lookup decides the token code and sets name.
    return dbSymbolTable::find(identifier.data(), identifier.size(), name);
}

int dbQueryScanner::peekPosition() {
    // The token stays unread: the next scan returns it again through the pushed-back flag.
    scan();
    unget();
    return pos;
}
