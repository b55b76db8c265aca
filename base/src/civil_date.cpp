// Conversions in 400-year eras counted from 0000-03-01, so that a leap day ends its year.
#include "civil_date.h"

namespace {

constexpr i64 kDaysPerEra = 146097;
constexpr i64 kEraStartTo1970 = 719468; // days from 0000-03-01 to 1970-01-01

} // namespace

i64 ZVFloorDiv(i64 a, i64 b) {
  i64 q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

CivilDate ZVCivilDateOfDays(i64 days) {
  i64 z = days + kEraStartTo1970;
  i64 era = ZVFloorDiv(z, kDaysPerEra);
  i64 dayOfEra = z - era * kDaysPerEra;
  i64 yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  i64 dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  i64 shiftedMonth = (5 * dayOfYear + 2) / 153; // March is 0
  u32 day = (u32)(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
  u32 month = (u32)(shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9);
  return CivilDate{yearOfEra + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

i64 ZVDaysOfCivilDate(i64 year, u32 month, u32 day) {
  if (month <= 2) year--; // January and February end the year before
  i64 era = ZVFloorDiv(year, 400);
  i64 yearOfEra = year - era * 400;
  i64 dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  i64 dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * kDaysPerEra + dayOfEra - kEraStartTo1970;
}
