// What a stored record may hold. The server refuses every insert and update over these
// caps, so that no request can make the work of later ones under the lock (a list
// condition's `like` over a remark, say) large; the client's windows check the same caps
// before they send, so that the user is told which field is too long rather than meeting
// a refusal that names another cause.
//
// Identifiers, codes, names, passwords, telephones and e-mail addresses take at most
// maxShortText bytes (GBK, as stored), free texts (remarks, messages, addresses, receipt
// texts) at most maxLongText, a font description maxFontBytes, a picture
// maxPictureBytes. A record over a cap is refused as a whole.
#pragma once

#include "records/tables.h"

#include <cstddef>
#include <cstring>
#include <initializer_list>

constexpr size_t maxShortText = 1024;
constexpr size_t maxLongText = 64 * 1024;
constexpr int maxFontBytes = 64 * 1024;
constexpr int4 maxPictureBytes = 16 * 1024 * 1024;

inline bool textsFit(size_t cap, std::initializer_list<const char*> texts) {
    for (const char* text : texts) {
        if (text != nullptr && strnlen(text, cap + 1) > cap) {
            return false;
        }
    }
    return true;
}

inline bool withinCaps(const Branch& r) { return textsFit(maxShortText, {r.id, r.name}); }
inline bool withinCaps(const CustomerCategory& r) { return textsFit(maxShortText, {r.id, r.name}); }
inline bool withinCaps(const Employee& r) {
    return textsFit(maxShortText, {r.id, r.name, r.password, r.email, r.telephone}) &&
           textsFit(maxLongText, {r.remark});
}
inline bool withinCaps(const Customer& r) {
    return textsFit(maxShortText, {r.id, r.name, r.person, r.telephone, r.fax, r.mobile}) &&
           textsFit(maxLongText, {r.address1, r.address2, r.address3, r.address4, r.remark});
}
inline bool withinCaps(const EmpMsg& r) { return textsFit(maxLongText, {r.message}); }
inline bool withinCaps(const Foreign& r) {
    return textsFit(maxShortText, {r.id, r.name}) && r.image.size() <= maxPictureBytes;
}
inline bool withinCaps(const ExInfo& r) {
    return textsFit(maxShortText, {r.name, r.idType, r.id, r.tel}) && textsFit(maxLongText, {r.address});
}
inline bool withinCaps(const CustomerFile& r) { return textsFit(maxShortText, {r.name}); }
inline bool withinCaps(const FPosSetup& r) {
    for (const FPosSetupBlock& block : fposSetupBlocks) {
        if ((r.*block.font).size() > maxFontBytes) {
            return false;
        }
    }
    return textsFit(maxShortText, {r.id, r.name}) &&
           textsFit(maxLongText, {r.chinese, r.english, r.address, r.foot, r.title}) &&
           r.image.size() <= maxPictureBytes;
}
// Trading records hold no text.
inline bool withinCaps(const Exchange&) { return true; }
inline bool withinCaps(const ForeignAdj&) { return true; }
