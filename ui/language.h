// Qt's own dialogs and texts (the file chooser, the font and colour dialogs, their buttons,
// an edit's context menu) in the language of the programs' small dialogs.
#pragma once

namespace ui {

// The catalogue of Qt's translations that both programs load: Chinese in simplified
// characters, the script of the message, question and input dialogs, whose "确定" Qt's own
// dialogs then write the same way. Qt's own dialogs are small dialogs too, met from the
// print preview's export and the backup dialog, which speak simplified Chinese.
inline constexpr const char* qtTranslation = "qtbase_zh_CN";

// Installs that catalogue into the running application, from Qt's translations folder,
// whatever the machine's locale says, and keeps Qt to its own dialogs: a desktop's dialogs
// would speak the desktop's language instead. False, with a warning on the standard error
// stream, when the catalogue is not installed: Qt's dialogs then speak English. A second
// call does nothing more.
bool translateQtDialogs();

}  // namespace ui
