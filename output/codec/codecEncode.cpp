/*
 * Splits a row of pixels into runs and writes each as nibble codes, while a cursor (ci_, rem_)
 * walks the runs of the line above in step. encodeLine sends exact runs through outRun;
 * encodeMergedLine first joins near runs and lets outMerged take over colours from above. Both end
 * in endLine, which makes the finished run list the line above for the next call. Copied stretches
 * gather in pending_ and must be flushed before another code is written. startPage has to run
 * before a page's first line.
 */
#include "output/codec/codecEncode.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

int colourDistance(std::uint32_t a, std::uint32_t b)
{
    int d = 0;
    for (int s = 0; s < 32; s += 8)
        d = std::max(d, std::abs(int((a >> s) & 0xFF) - int((b >> s) & 0xFF)));
    return d;
}

void LineEncoder::startPage()
{
    // One run of colour 0, longer than the widest page, gives the cursor an entry to stand on. No
    // code refers to it, as diffAllowed stays false until the first endLine.
    above.assign(1, RunEntry{0, kRunEndLength, 0});
    cur.clear();
    diffAllowed = false;
    quantised = 0;
}

// Takes 1, 2, 4 or 6 nibbles: 5 gives 4, 20 gives A B, 100 gives FA 5B, 1000 gives FB 03DF. Zero
// writes nothing, so callers can pass whatever is left of a run after its first code.
void LineEncoder::putRL(std::uint32_t n)
{
    if (n == 0)
        return;
    if (n <= 8) {
        nibPut(*w, n - 1);
    } else if (n <= 24) {
        nibPut(*w, 0xA);
        nibPut(*w, n - 9);
    } else if (n <= 264) {
        nibPutBits(*w, 0xFA, 2);
        nibPutBits(*w, n - 9, 2);
    } else {
        nibPutBits(*w, 0xFB, 2);
        nibPutBits(*w, n - 9, 4);
    }
}

void LineEncoder::putDiffLeft(std::uint32_t n)
{
    if (n <= 17) {
        nibPut(*w, 0xC);
        nibPut(*w, n - 2);
    } else {
        // CF already stands for 17 pixels, so 30 pixels become CF and RL(13), which is A 4.
        nibPutBits(*w, 0xCF, 2);
        putRL(n - 17);
    }
}

// The code covers one pixel by itself, so callers follow it with putRL(n - 1). An adjusted colour
// goes only into the stream; the run lists keep the caller's colour.
void LineEncoder::putCSet(std::uint32_t colour, bool adjusted)
{
    nibPut(*w, 0xE);
    if (mono) {
        nibPutBits(*w, colour & 0xFF, 2);
        return;
    }
    if (adjusted && adjust)
        colour = adjust(colour, adjustCtx);
    nibPutBits(*w, colour, 8);
}

void LineEncoder::beginLine()
{
    cur.clear();
    ci_ = 0;
    rem_ = above.empty() ? 0 : above[0].length;
    pending_ = 0;
}

void LineEncoder::append(std::uint32_t colour, std::uint32_t n, std::uint16_t flags)
{
    cur.push_back(RunEntry{colour, std::uint16_t(n), flags});
}

void LineEncoder::flushDiff()
{
    if (pending_ == 0)
        return;
    // 0xB copies one pixel and the run length extends the copy: 12 pending pixels become B A 2.
    nibPut(*w, 0xB);
    putRL(pending_ - 1);
    pending_ = 0;
}

// At an exact boundary the cursor steps to the next entry: with entries of 5 and 3 pixels,
// advance(5) leaves ci_ at 1 and rem_ at 3. The last entry is never left, which keeps above[ci_]
// valid.
void LineEncoder::advance(std::uint32_t n)
{
    while (n > 0) {
        if (n < rem_ || ci_ + 1 >= above.size()) {
            rem_ -= std::min(n, rem_);
            return;
        }
        n -= rem_;
        ++ci_;
        rem_ = above[ci_].length;
    }
    if (rem_ == 0 && ci_ + 1 < above.size()) {
        ++ci_;
        rem_ = above[ci_].length;
    }
}

void LineEncoder::endLine()
{
    flushDiff();
    // The next line's cursor rests on this entry after the last real run. The DiffR searches leave
    // it out, since no pixel has its colour.
    cur.push_back(RunEntry{0, kRunEndLength, 0});
    nibPutBits(*w, 0xF8, 2);
    nibAlignByte(*w);
    std::swap(cur, above);
    diffAllowed = true;
}

void LineEncoder::outRun(std::uint32_t a, std::uint32_t n)
{
    std::uint32_t b = above[ci_].colour;
    std::uint32_t r = rem_;
    // Runs that lie wholly under their own colour are only counted, so neighbouring copies join: a
    // line equal to the one above becomes a single Diff code with its run length.
    if (a == b && n <= r) {
        if (diffAllowed) {
            pending_ += n;
        } else {
            putCSet(a, true);
            putRL(n - 1);
        }
    } else if (a == b) {
        flushDiff();
        if (diffAllowed) {
            putDiffLeft(n);
        } else {
            putCSet(b, true);
            putRL(n - 1);
        }
    } else if (n == 1) {
        flushDiff();
        putCSet(a, true);
    } else if (n <= 17 && diffAllowed) {
        flushDiff();
        // DiffR: the run's colour lies above a later part of the run.
        bool written = false;
        // o counts the run's pixels from the start of entry k on. With n = 10, r = 3 and a
        // matching entry of 4 pixels, o is 7 and the entry ends inside the run: D 5 covers 7
        // pixels, the last of them under that entry, and RL(3) the rest.
        std::int64_t o = std::int64_t(n) - r;
        for (std::size_t k = ci_ + 1; o >= 0 && k < above.size(); ++k) {
            std::uint32_t r2 = above[k].length;
            if (!written && above[k].colour == a && o > 0 && !(k + 1 == above.size())) {
                if (r2 >= o) {
                    nibPut(*w, 0xD);
                    nibPut(*w, n - 2);
                } else {
                    nibPut(*w, 0xD);
                    nibPut(*w, std::uint32_t(n - o + r2 - 2));
                    putRL(std::uint32_t(o - r2));
                }
                written = true;
            }
            o -= r2;
        }
        if (!written) {
            putCSet(a, true);
            putRL(n - 1);
        }
    } else {
        flushDiff();
        putCSet(a, true);
        putRL(n - 1);
    }
    advance(n);
}

void LineEncoder::encodeLine(const std::uint32_t* px, std::uint32_t width)
{
    beginLine();
    std::uint32_t i = 0;
    while (i < width) {
        std::uint32_t a = px[i];
        std::uint32_t j = i + 1;
        while (j < width && px[j] == a)
            ++j;
        outRun(a, j - i);
        append(a, j - i, 0);
        i = j;
    }
    endLine();
}

// ---- The merging level -----------------------------------------------------

bool LineEncoder::near(std::uint32_t a, std::uint32_t b, std::int32_t t) const
{
    // A negative threshold, the default, matches nothing and so turns merging off.
    if (t < 0)
        return false;
    if ((options & kOptionYiq) && !mono) {
        auto yiq = [](std::uint32_t c, double& y, double& i, double& q) {
            double R = 255.0 - double((c >> 24) & 0xFF), G = 255.0 - double((c >> 16) & 0xFF),
                   B = 255.0 - double((c >> 8) & 0xFF);
            y = 0.299 * R + 0.587 * G + 0.114 * B;
            i = 0.596 * R - 0.275 * G - 0.321 * B;
            q = 0.212 * R - 0.523 * G + 0.311 * B;
        };
        double ya, ia, qa, yb, ib, qb;
        yiq(a, ya, ia, qa);
        yiq(b, yb, ib, qb);
        return std::fabs(ya - yb) <= t && std::fabs(ia - ib) <= 2.0 * t && std::fabs(qa - qb) <= 2.0 * t &&
               std::abs(int(a & 0xFF) - int(b & 0xFF)) <= t;
    }
    // The difference must stay below t, while the YIQ test admits t itself: with t = 4 a byte may
    // differ by 3.
    for (int s = 0; s < 32; s += 8)
        if (std::abs(int((a >> s) & 0xFF) - int((b >> s) & 0xFF)) >= t)
            return false;
    return true;
}

namespace {

// Sets the approximate flag and adds one to the age: 0 becomes 3 (age 1), then 5 (age 2). The age
// stops at 0x7FFF so that it still fits above the flag bit.
std::uint16_t olderFlags(std::uint16_t flags)
{
    std::uint32_t age = std::min<std::uint32_t>((flags >> 1) + 1, 0x7FFF);
    return std::uint16_t(age << 1 | 1);
}

} // namespace

// Records in cur the colour the reader will end up with, which need not be v, so that the next
// line is compared with what was really written.
void LineEncoder::outMerged(std::uint32_t v, std::uint32_t n, bool approx, const MergeLevel& level)
{
    const RunEntry& e = above[ci_];
    std::uint32_t b = e.colour, r = rem_;
    auto test = [&](const RunEntry& x, bool& exact) {
        // Only a colour that is approximate on neither side counts as exact. Other matches are
        // bound by the age: with ageLimit 2 a colour is handed down at ages 0 and 1 and refused at
        // 2.
        exact = v == x.colour && !approx && !(x.flags & 1);
        return exact || (near(v, x.colour, level.threshold) && (x.flags >> 1) < level.ageLimit && n <= level.lengthLimit);
    };
    bool exactB;
    bool okB = test(e, exactB);
    if (okB && n <= r) {
        if (diffAllowed) {
            pending_ += n;
            append(b, n, exactB ? 0 : olderFlags(e.flags));
        } else {
            putCSet(v, false);
            putRL(n - 1);
            append(v, n, 0);
        }
        advance(n);
        return;
    }
    flushDiff();
    bool left = diffAllowed && n > 1 && okB && n > r;
    bool right = false, exact2 = false;
    const RunEntry* e2 = nullptr;
    if (diffAllowed && n > 1 && r < 17 && r < n && ci_ + 2 < above.size()) {
        e2 = &above[ci_ + 1];
        right = test(*e2, exact2);
    }
    // An exact match wins, the left one first; otherwise the nearer colour does, and a tie goes to
    // the right.
    if (left && right) {
        if (exactB)
            right = false;
        else if (exact2)
            left = false;
        else if (colourDistance(v, b) < colourDistance(v, e2->colour))
            right = false;
        else
            left = false;
    }
    if (left) {
        putDiffLeft(n);
        append(b, n, exactB ? 0 : olderFlags(e.flags));
    } else if (right) {
        // m stops at the end of the next entry, so the pixel DiffR looks at lies under it. With r
        // = 3, an entry of 4 and n = 20, m is 7: D 5, then RL(13).
        std::uint32_t m = std::min<std::uint32_t>({r + e2->length, 17, n});
        nibPut(*w, 0xD);
        nibPut(*w, m - 2);
        putRL(n - m);
        append(e2->colour, n, exact2 ? 0 : olderFlags(e2->flags));
    } else {
        // Rounds each byte to a multiple of 16: 0x37 gives 0x30, 0x38 gives 0x40. From 240 up
        // nothing is added, so the byte cannot overflow.
        if ((options & kOptionQuantise) && n < 3 && !approx) {
            std::uint32_t q = 0;
            for (int s = 0; s < 32; s += 8) {
                std::uint32_t c = (v >> s) & 0xFF;
                if (mono && s > 0)
                    break;
                if (c < 240)
                    c += 8;
                q |= (c & 0xF0) << s;
            }
            v = q;
            ++quantised;
        }
        putCSet(v, false);
        putRL(n - 1);
        append(v, n, 0);
    }
    advance(n);
}

void LineEncoder::encodeMergedLine(const std::uint32_t* px, std::uint32_t width, const MergeLevel& level)
{
    beginLine();
    bool open = false, approx = false;
    std::uint32_t openColour = 0, merged = 0;
    std::uint64_t sums[4] = {0, 0, 0, 0};
    auto close = [&]() {
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            // The mean is weighted by pixels and rounded: 2 pixels of 10 and 1 of 12 give (32 + 1)
            // / 3 = 11.
            std::uint64_t avg = (sums[k] + merged / 2) / merged;
            v |= std::uint32_t(std::min<std::uint64_t>(avg, 255)) << (8 * k);
        }
        outMerged(v, merged, approx, level);
    };
    auto take = [&](std::uint32_t c, std::uint32_t n) {
        for (int k = 0; k < 4; ++k)
            sums[k] += std::uint64_t((c >> (8 * k)) & 0xFF) * n;
        merged += n;
    };
    std::uint32_t i = 0;
    while (i < width) {
        std::uint32_t c = px[i];
        std::uint32_t j = i + 1;
        while (j < width && px[j] == c)
            ++j;
        std::uint32_t n = j - i;
        // Nearness is measured from the open run's first colour, not its mean, so a long gradient
        // cannot creep into one run.
        if (open && c == openColour && !approx) {
            take(c, n);
        } else if (open && near(c, openColour, level.threshold) && merged + n <= level.lengthLimit) {
            take(c, n);
            approx = true;
        } else {
            if (open)
                close();
            open = true;
            approx = false;
            openColour = c;
            merged = 0;
            sums[0] = sums[1] = sums[2] = sums[3] = 0;
            take(c, n);
        }
        i = j;
    }
    // With width 0 no run is open, and close would divide by zero.
    if (open)
        close();
    endLine();
}
