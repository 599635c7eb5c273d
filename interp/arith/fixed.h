// Number formats and arithmetic shared by the whole interpreter: 16.16
// fixed-point numbers and 2.30 fractions (rounding half away from zero and
// saturating), exact 64-bit intermediates, and the maths-library wrappers
// through which every maths error becomes a PostScript error.
#pragma once

#include <cstdint>

// value x 65536 in a signed 32-bit integer.
using Fixed = std::int32_t;
// value x 2^30 in a signed 32-bit integer (just under -2 to +2).
using Frac = std::int32_t;

constexpr Fixed kFixedOne = 0x10000;
constexpr Frac kFracOne = 0x40000000;
constexpr std::int32_t kSaturateHigh = 0x7FFFFFFF;
constexpr std::int32_t kSaturateLow = std::int32_t(0x80000000u);

// A 64-bit integer as two 32-bit words (two's complement across both).
struct Int64Words {
    std::int32_t high;
    std::uint32_t low;
};

// ---- Conversions and arithmetic (results saturate) ----------------------------

Fixed pflttofix(float x);
Frac pflttofrac(float x);
Fixed dbltofix(double x);
Frac dbltofrac(double x);
Fixed fixmul(Fixed a, Fixed b);
Frac fracmul(Frac a, Frac b);
// Division by 0: 0x7FFFFFFF for a >= 0, else 0x80000000.
Fixed fixedDiv(Fixed a, Fixed b);
Frac fracDiv(Frac a, Frac b);
// As fixedDiv, truncated toward zero instead of rounded.
Fixed fixedDivDouble(Fixed a, Fixed b);
// a and b taken unsigned; division by 0 gives 0x7FFFFFFF.
Fixed fixedDivUnsigned(std::uint32_t a, std::uint32_t b);
double fixedToDouble(Fixed f);
void fixedToFloat(Fixed f, float* out);
double fracToDouble(Frac f);
void fracToFloat(Frac f, float* out);
// Square root of a fraction as an unsigned 2.30 value (0 for a negative one).
std::uint32_t fracSqrt(Frac f);

// a x b / c, rounded half away from zero when round is set, else truncated;
// saturates when the quotient does not fit.
std::int32_t os_muldiv(std::int32_t a, std::int32_t b, std::int32_t c, int round);
void int64MulS32(std::int32_t a, std::int32_t b, Int64Words* out);
void int64Add(const Int64Words& x, const Int64Words& y, Int64Words* out);
void int64Sub(const Int64Words& x, const Int64Words& y, Int64Words* out);
void int64Neg(const Int64Words& x, Int64Words* out);
std::int32_t int64DivS32(const Int64Words& x, std::int32_t d, int round);
inline std::int32_t intMax(std::int32_t a, std::int32_t b) { return a > b ? a : b; }
inline std::int32_t intMin(std::int32_t a, std::int32_t b) { return a < b ? a : b; }

// ---- Maths wrappers ------------------------------------------------------------------
// A domain or pole error raises rangecheck, an overflow or underflow
// undefinedresult.

// The platform's error numbers for domain and range errors.
constexpr int kMathEDOM = 33;
constexpr int kMathERANGE = 34;

double os_sin(double x);
double os_cos(double x);
double os_floor(double x);
double os_ceil(double x);
// No check: a negative argument is the caller's to refuse.
double os_sqrt(double x);
// An overflowing or underflowing text gives the library's value, no error.
double os_atof(const char* text);
double os_modf(double x, double* whole);
double os_atan2(double y, double x);
// 0 to a positive power is 0 without asking the library.
double os_pow(double base, double power);
double os_log10(double x);
double os_log(double x);
// An underflow to 0 is no error; an overflow is.
double os_ldexp(double x, int power);
int os_isinf(double x);
int os_isnan(double x);
// 0: impossible state; 33: rangecheck; anything else: undefinedresult.
[[noreturn]] void ReportErrno(int e);

// ---- Start-up and small helpers ------------------------------------------------------------

// Resets the inverse-matrix cache.  Called once at interpreter start-up.
void mathInit();

// Answers the current job timeout and stores value unless it is -1.
std::int32_t jobTimeoutCell(std::int32_t value);

int asciiToLower(int c);
int asciiToUpper(int c);

// Stops the interpreter for good (the VM image cannot be loaded).
[[noreturn]] void fatalStop();
