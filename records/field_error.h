// A value that a user typed into a field of a window and that cannot be taken as it is:
// not a number where a number belongs, a character that GBK cannot hold, a text longer
// than the server stores. Its message, in the system's language, names the field as the
// window labels it and then says why ("硬碟編號: 'abc' 不是有效的整数."), so that the
// user knows what to mend. Plain C++: the desk's arithmetic reads its texts with it too.
#pragma once

#include "records/format.h"
#include "records/gbk.h"

#include <string>
#include <string_view>
#include <utility>

class FieldError : public ConversionError {
  public:
    // `field`: the field's caption without its colon; `why`: what is wrong with the value.
    FieldError(std::string_view field, std::string_view why);
};

// Runs read(); a ConversionError or GbkError that it throws comes out as a FieldError
// naming `field` (one that already names a field comes out as it is).
template <class Read>
auto readField(std::string_view field, Read&& read) -> decltype(read()) {
    try {
        return std::forward<Read>(read)();
    } catch (const FieldError&) {
        throw;
    } catch (const ConversionError& e) {
        throw FieldError(field, e.what());
    } catch (const GbkError& e) {
        throw FieldError(field, e.what());
    }
}

// A typed text as it is stored and sent: GBK bytes, at most `cap` of them (the caps of
// records/caps.h). FieldError for text that GBK cannot hold and for text over the cap,
// which says how long the text is and how long it may be.
std::string fieldText(std::string_view field, std::string_view utf8, size_t cap);
// Throws FieldError when a picture of `size` bytes is over `cap` (records/caps.h).
void checkPictureSize(std::string_view field, size_t size, size_t cap);
