#include "app/dialog_layout.h"

namespace kavrix {
namespace {

// a * b / c rounded half away from zero, for the non-negative values here.
int MulDiv(int a, int b, int c) {
  if (c == 0) return 0;
  const long long product = static_cast<long long>(a) * b;
  const long long half = c / 2;
  return static_cast<int>(product >= 0 ? (product + half) / c : (product - half) / c);
}

}  // namespace

DialogBaseUnits BaseUnitsFromFont(int advanceOfAlphabet, int charHeight) {
  return {(advanceOfAlphabet / 26 + 1) / 2, charHeight};
}

DialogRect DialogUnitsToPixels(const DialogRect& units, DialogBaseUnits base) {
  return {MulDiv(units.x, base.x, 4), MulDiv(units.y, base.y, 8), MulDiv(units.width, base.x, 4),
          MulDiv(units.height, base.y, 8)};
}

}  // namespace kavrix
