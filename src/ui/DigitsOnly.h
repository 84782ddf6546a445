#pragma once

#include <QString>

class QLineEdit;

// Fields that take whole numbers only. A key that would put anything else into the field,
// or a paste holding anything but the allowed characters, is refused whole (never stripped
// into another number) and the field says why in a hint beside it.
namespace DigitsOnly {

// Makes edit a whole-number field of digits only. maxDigits limits their number (0: no
// limit).
void install(QLineEdit *edit, int maxDigits = 0);
// The same, where one minus sign in front is allowed (the sign itself comes from the
// program's sign rule, which follows the chosen kind; the keyboard gives digits only).
void installSigned(QLineEdit *edit);

// The hint shown at a field when a key or a paste is refused.
QString hintText();

} // namespace DigitsOnly
