// The scanner of the query compiler: the tokens of a query's condition, read across
// its elements (texts and bound parameters), and the place of a compile error.
#pragma once

#include "engine/stdtp.h"
#include "engine/query.h"
#include "engine/symtab.h"

#include <string>

class dbTableDescriptor;

class dbQueryScanner {
  public:
    // Leaves a compilation: what was wrong, and where, as the query reports it.
    struct Error {
        std::string message;   // a copy: messages may be built in the thrower's buffer
        int         position;
    };

    // Starts on the first element of a query; error positions are moved by errorOffset.
    void start(dbQueryElement* first, int errorOffset);
    // The next token (a tkn_ code of engine/symtab.h, also kept in `lex`); a parameter
    // is tkn_param with varType, varPtr and varRefTable set.
    int scan();
    // The token just read is read again by the next scan.
    void unget() { pushedBack = true; }
    // Position of the next token (which stays unread).
    int peekPosition();
    // No error is placed before the current place any more (the condition begins after
    // a leading `where`); only the first call counts.
    void startConditionHere();
    // Throws Error with the message at `position` (-1: the character just read).
    [[noreturn]] void error(const char* message, int position = -1) const;

  protected:
    // The current token, for the parser built on the scanner.
    int                lex = tkn_eof;
    int                pos = 0;                 // its position
    db_int8            ivalue = 0;
    real8              fvalue = 0;
    std::string        svalue;
    std::string        identifier;
    const char*        name = nullptr;          // interned identifier, or null when unknown
    int                varType = 0;
    const void*        varPtr = nullptr;
    dbTableDescriptor* varRefTable = nullptr;

  private:
    void startElement(dbQueryElement* e);
    int scanString();
    int scanNumber();
    int scanIdentifier();

    dbQueryElement* element = nullptr;   // element being read
    const char*     text = "";           // its text ("" for a parameter or at the end)
    int             currPos = 0;         // next character of `text`
    int             lineStart = 0;       // start of the current line in `text`
    int             firstPos = 0;        // positions never fall below it (after `where`)
    int             offsetWithinStatement = 0;
    bool            pushedBack = false;
};
