/*
 * Interprets Type 1 charstrings: bytes become numbers on an operand stack or commands, and the
 * commands report metrics and call the client's path procedures. The main loop has no exit of its
 * own; an exception carries the result out, for success and failure alike. The pen stays in
 * character space, and points pass through the hint edge maps when hinting, then through the
 * forward transform. A glyph can run several times from its start, to survey stems before fitting
 * them or to draw the parts of a composite. Transform and hint state live outside the run object,
 * so one run must end before another begins.
 */
#include "interp/scalers/t1Charstring.h"

#include <cstring>

#include "interp/scalers/t1StemNodes.h"

namespace {

// Seven flex moves fill slots 0 to 8, because the reference point and the joint are each kept
// twice: unhinted in 0 and 4, hinted in 1 and 5. The end point goes into slot 9.
constexpr int kFlexPoints = 10;
constexpr int kResults = 3;

// One level of the subroutine stack. Kind and index are kept beside the position so that the bytes
// can be fetched again and reading resumed at the same place.
struct Frame {
    T1Bytes bytes;
    std::uint32_t pos = 0;
    std::int32_t index = 0;
    int kind = kT1FetchGlyph;
    bool valid = false; // a later fetch may have moved the data
};

// Ends the run with a result.
struct Stop {
    // kT1Done travels by the same throw as the errors, so a handler several calls deep can end the
    // run without passing a code back.
    int result;
};

// One object serves one call. The operand stack, the frames and the pen are reset by startPass for
// each pass, while the restart and command counts go on across passes.
class Run {
public:
    Run(T1Instance* instance, const T1Client* client, T1Metrics* metrics, const T1PathProcs* paths,
        T1Request* request)
        : inst_(instance), client_(client), metrics_(metrics), paths_(paths), req_(request)
    {
    }

    int go()
    {
        metricsOnly_ = (req_->flags & kT1MetricsOnly) != 0;
        // The optional begin procedure is tested where it is called. The other four are called
        // without a test later on, so a run that draws must have them all here.
        if (!metricsOnly_ && (!paths_ || !paths_->moveTo || !paths_->lineTo || !paths_->curveTo || !paths_->closePath))
            return kT1Malformed;
        if (!client_ || !client_->fetch)
            return kT1NoGlyphData;
        separate_ = !metricsOnly_ && (req_->flags & kT1SeparateComponents);
        if (separate_ && (!req_->components || !req_->components->end))
            return kT1Malformed;
        exchange_ = (inst_->flags & kT1AxisExchange) != 0;
        hintY_ = (inst_->flags & kT1HintY) != 0;
        // Needs the request's flag and at least one hinted axis in the instance. When it is false,
        // stem commands have no effect and points go straight to the forward transform.
        hinting_ = !metricsOnly_ && (req_->flags & kT1Hint) && (inst_->flags & (kT1HintX | kT1HintY));
        // The matrix must be set before hintSetUp, which measures the pixel size through the
        // inverse transform.
        transformSetFromMatrix(inst_->matrix, false);
        hintSetUp();
        // Composites set and clear the component flags while they run.
        std::uint32_t flags = req_->flags;
        int result;
        try {
            startPass();
            for (;;)
                step();
        } catch (const Stop& s) {
            result = s.result;
        } catch (const T1TooManyStems&) {
            result = kT1InvalidFont;
        }
        req_->flags = flags;
        return result;
    }

private:
    [[noreturn]] static void fail(int result = kT1Malformed) { throw Stop{result}; }

    // ---- hints -----------------------------------------------------------------------

    void hintSetUp()
    {
        edgeMapsEmpty();
        t1Hints.mapsFinal = true;
        t1Hints.spacingRepairAllowed = true;
        t1Hints.spacingRepairMoved = false;
        t1Hints.parameters = inst_->hints;
        t1Hints.smallSizeSpacing = !metricsOnly_ && (inst_->flags & kT1SmallSizeSpacing);
        t1Hints.x.pixelSize = t1Hints.y.pixelSize = 0;
        if (t1Hints.smallSizeSpacing) {
            T1Point d;
            // A one-pixel device step taken back to character space gives the pixel's size in
            // glyph units. Its sign depends on the matrix, so only the magnitude is kept. At 0.02
            // pixels per unit the result is 50 units.
            t1InverseDelta(0, kFixedOne, &d);
            t1Hints.y.pixelSize = d.y < 0 ? sub(0, d.y) : d.y;
            t1InverseDelta(kFixedOne, 0, &d);
            t1Hints.x.pixelSize = d.x < 0 ? sub(0, d.x) : d.x;
        }
        t1Hints.referenceWidthMode = inst_->outlineMode == 2;
        t1Hints.oddReferenceWidth = false;
        if (t1Hints.referenceWidthMode) {
            Fixed pixels = deviceLengthRounded(inst_->referenceWidth, true);
            t1Hints.oddReferenceWidth = ((pixels >> 16) & 1) == 0;
        }
        // Cleared once per run and not per pass: OtherSubr 6 reads it after a restart.
        t1Stems.fittingFailed = false;
        t1Stems.counterValueCount = 0;
        // A survey pass collects stems and segments without drawing its outline, and its endchar
        // starts the pass that draws. The direct pass draws at once, unless OtherSubr 6 asks for a
        // survey later.
        if ((inst_->flags & kT1TwoPassHinting) && hinting_) {
            stemSurveyBegin();
            t1Stems.pass = kT1PassSurvey;
        } else {
            t1Stems.pass = kT1PassDirect;
        }
    }

    // A stem of the glyph (its edges relative to the side bearing).
    void stem(Fixed edge, Fixed width, bool horizontal)
    {
        if (!hinting_ || (horizontal && !hintY_))
            return;
        Fixed a = add(horizontal ? sbUsed_.y : sbUsed_.x, edge), b = add(a, width);
        // The width may be negative, so the edges are put in ascending order: edge 700 with width
        // -20 on a zero bearing is passed on as 680 to 700.
        stemRun(a < b ? a : b, a < b ? b : a, horizontal);
    }

    void stem3(const Fixed* o, bool horizontal)
    {
        if (!hinting_ || (horizontal && !hintY_))
            return;
        stem3Run(o, horizontal ? sbUsed_.y : sbUsed_.x, horizontal);
    }

    void hintsReset()
    {
        // endchar changes the pass before it restarts, so the stems it has just fitted are not
        // touched here.
        if (survey())
            stemNodesClearActive();
        edgeMapsEmpty();
        t1Hints.mapsFinal = true;
        t1Hints.spacingRepairAllowed = true;
        t1Hints.spacingRepairMoved = false;
    }

    bool survey() const { return t1Stems.pass == kT1PassSurvey; }

    // The glyph runs again from its beginning, in the pass now set.
    void restart()
    {
        hintsReset();
        startPass();
    }

    // ---- fetching -----------------------------------------------------------------

    T1Bytes fetch(int kind, std::int32_t index)
    {
        // The caller's frame goes stale too, not just older ones. Nothing is fetched again at this
        // point; frame() does that when a stale level is next read.
        for (int i = 0; i <= depth_; ++i)
            frames_[i].valid = false;
        T1Bytes b = client_->fetch(kind, index, client_->clientData);
        if (!b.data)
            fail(kT1NoGlyphData);
        return b;
    }

    void startPass()
    {
        // The first pass counts as well. The limit ends a glyph that keeps asking for another pass
        // through surveys, components or OtherSubrs.
        if (++restarts_ > kT1RestartBudget)
            fail();
        // The charstring is read again from its first byte, so whatever it may have changed goes
        // back to its starting value. commands_ is left alone, which makes the command budget
        // cover all passes together.
        current_ = {0, 0};
        sbUsed_ = sbOwn_ = {0, 0};
        width_ = {0, 0};
        resultCount_ = 0;
        valuesLeft_ = 0;
        flexActive_ = false;
        flexCount_ = 0;
        sp_ = 0;
        rawMark_ = false;
        widthSet_ = false;
        int kind = kT1FetchGlyph;
        std::int32_t index = 0;
        mergeX_ = mergeY_ = 0;
        // A component is fetched by the character code that seac() stored in the request, not as
        // the glyph first asked for.
        if (req_->flags & (kT1AccentComponent | kT1BaseComponent)) {
            if (!req_->seac)
                fail();
            kind = kT1FetchGlyphOfCode;
            index = req_->flags & kT1AccentComponent ? req_->seac->accentCode : req_->seac->baseCode;
        }
        if (separate_) {
            // The accent is drawn where its own charstring puts it and
            // moved by the offset, rounded to whole pixels, when the base
            // joins it.
            std::int32_t dx = 0, dy = 0;
            if (req_->flags & (kT1AccentComponent | kT1BaseComponent)) {
                dx = wholePixels(req_->seac->accentOffset.x);
                dy = wholePixels(req_->seac->accentOffset.y);
            }
            if (req_->flags & kT1BaseComponent) {
                mergeX_ = dx;
                mergeY_ = dy;
            }
            // This runs once per pass, so the client can see begin again without an end in
            // between, for instance when a survey is followed by the drawing pass.
            if (req_->components->begin) {
                bool accent = (req_->flags & kT1AccentComponent) != 0;
                req_->components->begin(accent ? dx : 0, accent ? dy : 0, req_->components->context);
            }
        }
        // A restart can come from inside a subroutine. Going back to level 0 abandons those calls.
        depth_ = 0;
        frames_[0].bytes = fetch(kind, index);
        frames_[0].pos = 0;
        frames_[0].index = index;
        frames_[0].kind = kind;
        frames_[0].valid = true;
        closed_ = true;
        if (!metricsOnly_ && paths_->begin)
            paths_->begin(paths_->context);
    }

    Frame& frame()
    {
        Frame& f = frames_[depth_];
        // Stale after a nested fetch, typically once a subroutine has returned. The saved position
        // must still lie within the data obtained now; a position equal to the length passes here,
        // and the next read then fails. A subroutine's index already includes subrOffset and must
        // not be offset again.
        if (!f.valid) {
            T1Bytes b = f.kind == kT1FetchSubr ? subrBytes(f.index) : fetchFrame(f.kind, f.index);
            if (f.pos > b.length)
                fail();
            // The fetch invalidated the others; this one is current again.
            f.bytes = b;
            f.valid = true;
        }
        return f;
    }

    T1Bytes fetchFrame(int kind, std::int32_t index) { return fetch(kind, index); }
    T1Bytes subrBytes(std::int32_t number) { return fetch(kT1FetchSubr, number); }

    std::uint8_t nextByte()
    {
        Frame& f = frame();
        if (f.pos >= f.bytes.length)
            fail(); // ran past its end without endchar or return
        return f.bytes.data[f.pos++];
    }

    // ---- the argument stack ------------------------------------------------------

    void push(Fixed v)
    {
        if (sp_ >= kT1ArgumentStack)
            fail();
        stack_[sp_++] = v;
    }
    Fixed pop()
    {
        if (sp_ <= 0)
            fail();
        return stack_[--sp_];
    }
    // The first n operands from the bottom; the stack must hold them.
    const Fixed* operands(int n)
    {
        // The pointer leads into stack_ itself. Setting sp_ to 0 leaves the values readable, but
        // the next push overwrites them, so handlers take their operands before anything can push.
        if (sp_ < n)
            fail();
        return stack_;
    }
    static std::int32_t integerPart(Fixed v) { return v >> 16; }
    static Fixed add(Fixed a, Fixed b)
    {
        // Formed in 64 bits and clamped: operands come from the font, and signed 32-bit overflow
        // would be undefined behaviour.
        std::int64_t s = std::int64_t(a) + b;
        return s > kSaturateHigh ? kSaturateHigh : s < kSaturateLow ? kSaturateLow : Fixed(s);
    }

    static Fixed sub(Fixed a, Fixed b)
    {
        std::int64_t s = std::int64_t(a) - b;
        return s > kSaturateHigh ? kSaturateHigh : s < kSaturateLow ? kSaturateLow : Fixed(s);
    }

    void pushResult(Fixed v)
    {
        // Results wait here for the pop command, which takes the last one first. A handler
        // therefore pushes them in the reverse of the order in which the charstring expects them.
        if (resultCount_ >= kResults)
            fail();
        results_[resultCount_++] = v;
    }

    // ---- drawing ---------------------------------------------------------------------

    // The point mapper: through the edge maps when hinting, then forward.
    T1Point device(const T1Point& p)
    {
        T1Point d;
        if (hinting_) {
            // Done before each mapped point, as further stem commands may have come since the last
            // one.
            edgeMapsFinish();
            t1Forward(edgeMapApply(t1Hints.x, p.x), edgeMapApply(t1Hints.y, p.y), &d);
        } else {
            t1Forward(p.x, p.y, &d);
        }
        return d;
    }
    // Applied only as points leave for the client. previous_ and the flex points are stored
    // unexchanged; swapping them earlier would make the second swap undo the first.
    T1Point exchanged(T1Point p) const { return exchange_ ? T1Point{p.y, p.x} : p; }

    // A glyph draws only after its side bearing and width are set.
    void drawing()
    {
        if (!widthSet_)
            fail();
    }

    void move()
    {
        drawing();
        T1Point mapped = device(current_);
        if (flexActive_ && flexCount_ < kFlexPoints) {
            // The first move fills slots 0 and 1, the next two fill 2 and 3, the fourth fills 4
            // and 5. hintedFlex measures the unhinted depth of the flex from slots 0 and 4.
            if (flexCount_ == 0 || flexCount_ == 4)
                flex_[flexCount_++] = current_;
            if (flexCount_ >= kFlexPoints)
                fail();
            T1Point back;
            // The hinted device point is taken back to character space so that hintedFlex can
            // shift it along a glyph axis. previous_ is not updated on this path: it must stay at
            // the start of the flex, where the first curve begins.
            t1Inverse(mapped.x, mapped.y, &back);
            flex_[flexCount_++] = back;
            return;
        }
        if (flexActive_)
            fail(); // more flex points than a flex has
        previous_ = mapped;
        last_ = subpathStart_ = current_;
        if (metricsOnly_ || survey())
            return;
        // A subpath left open by the charstring is closed before the next one starts.
        if (!closed_)
            paths_->closePath(paths_->context);
        closed_ = true;
        T1Point p = exchanged(mapped);
        paths_->moveTo(&p, paths_->context);
    }

    void line()
    {
        drawing();
        if (survey()) {
            // The survey works on unhinted character-space segments, hence last_ beside the
            // device-space previous_.
            segmentSurvey(last_, current_);
            last_ = current_;
            return;
        }
        if (metricsOnly_)
            return;
        closed_ = false;
        T1Point p = exchanged(device(current_));
        paths_->lineTo(&p, paths_->context);
        previous_ = device(current_);
    }

    void curve(const T1Point& c1, const T1Point& c2, const T1Point& end)
    {
        drawing();
        current_ = end;
        if (survey()) {
            // In place of the curve itself the survey gets its two end tangents: start to first
            // control point, and second control point to end.
            segmentSurvey(last_, c1);
            segmentSurvey(c2, end);
            last_ = end;
            return;
        }
        if (metricsOnly_)
            return;
        closed_ = false;
        // The start is the device point remembered from the last drawing step, not current_ mapped
        // again. Hint replacement may have changed the edge maps since, and a fresh mapping could
        // miss the place where the path stands.
        T1Point from = exchanged(previous_);
        T1Point d1 = exchanged(device(c1)), d2 = exchanged(device(c2)), d3 = exchanged(device(end));
        paths_->curveTo(&from, &d1, &d2, &d3, paths_->context);
        previous_ = device(end);
    }

    void relativeCurve(Fixed dx1, Fixed dy1, Fixed dx2, Fixed dy2, Fixed dx3, Fixed dy3)
    {
        T1Point c1{add(current_.x, dx1), add(current_.y, dy1)};
        T1Point c2{add(c1.x, dx2), add(c1.y, dy2)};
        T1Point end{add(c2.x, dx3), add(c2.y, dy3)};
        curve(c1, c2, end);
    }

    // ---- commands ----------------------------------------------------------------------

    void sideBearingAndWidth(Fixed sbx, Fixed sby, Fixed wx, Fixed wy)
    {
        // sbOwn_ keeps the bearing written in the charstring, while sbUsed_ becomes the one in
        // force after the client's metrics are applied. flexEnd needs the difference between them.
        current_ = sbOwn_ = {sbx, sby};
        width_ = {wx, wy};
        widthSet_ = true;
        if (metrics_) {
            // metrics_ is input before it is output: supplyMode tells which of its values replace
            // the charstring's, and the values in force are written back below.
            switch (metrics_->supplyMode) {
            case kT1SupplyWidthX:
                width_.x = metrics_->widthX;
                break;
            case kT1SupplySideBearingXWidthX:
                current_.x = metrics_->sideBearingX;
                width_.x = metrics_->widthX;
                break;
            case kT1SupplyAll:
                current_ = {metrics_->sideBearingX, metrics_->sideBearingY};
                width_ = {metrics_->widthX, metrics_->widthY};
                break;
            default:
                break;
            }
        }
        sbUsed_ = current_;
        if (metrics_) {
            // An accent must not overwrite the character-space metrics of the composite it belongs
            // to.
            if (!(req_->flags & kT1AccentComponent)) {
                metrics_->sideBearingX = sbUsed_.x;
                metrics_->sideBearingY = sbUsed_.y;
                metrics_->widthX = width_.x;
                metrics_->widthY = width_.y;
            }
            type1ScalerTransform(inst_->matrix, inst_->flags, sbUsed_.x, sbUsed_.y, &metrics_->deviceSideBearing);
            type1ScalerTransform(inst_->matrix, inst_->flags, width_.x, width_.y, &metrics_->deviceWidth);
        }
        // Nothing after the width command is read when only metrics are wanted.
        if (metricsOnly_)
            throw Stop{kT1Done};
        closed_ = true;
        // The path gets a current point at the side bearing, so a line that comes before any move
        // has somewhere to start. closed_ stays true, so a following move does not emit a
        // closePath.
        last_ = subpathStart_ = current_;
        T1Point d = device(current_);
        previous_ = d;
        T1Point p = exchanged(d);
        paths_->moveTo(&p, paths_->context);
    }

    void endchar()
    {
        if (survey()) {
            // The survey has seen every stem: they are fitted together and
            // the glyph runs again to place them.
            t1Stems.pass = kT1PassFitted;
            stemWidthsSnap();
            stemsFitGlobal(inst_->counterParameter);
            // When the stems cannot be fitted together, the glyph is drawn in the direct pass
            // instead.
            if (t1Stems.fittingFailed)
                t1Stems.pass = kT1PassDirect;
            restart();
            return;
        }
        if (!metricsOnly_ && !closed_) {
            paths_->closePath(paths_->context);
            closed_ = true;
        }
        if (separate_) {
            // A nonzero return from the client ends the run and becomes its result.
            if (int r = req_->components->end(mergeX_, mergeY_, req_->components->context))
                throw Stop{r};
            // The component has been handed over, so the next one starts on an empty path.
            if (paths_->begin)
                paths_->begin(paths_->context);
            if (req_->flags & kT1AccentComponent) {
                // The accent is drawn: the base follows.
                req_->flags = (req_->flags & ~kT1AccentComponent) | kT1BaseComponent;
                restart();
                return;
            }
        }
        // With separate components the base arrives here after its own pass, since the accent flag
        // is off by then.
        throw Stop{kT1Done};
    }

    // Halves round upward: 2.5 becomes 3 and -2.5 becomes -2. The 64-bit sum keeps values near the
    // top of the range from overflowing.
    static std::int32_t wholePixels(Fixed v) { return std::int32_t((std::int64_t(v) + 0x8000) >> 16); }

    void seac()
    {
        const Fixed* o = operands(5);
        Fixed asb = o[0], adx = o[1], ady = o[2], bchar = o[3], achar = o[4];
        sp_ = 0;
        if (req_->flags & (kT1BaseComponent | kT1AccentComponent))
            fail(); // a composite inside a component
        if (!req_->seac)
            fail();
        T1Point offset;
        // asb is taken off because the accent's own charstring adds its side bearing again when it
        // runs. With a bearing of 50, adx 120 and asb 40 the accent moves by 130 units, which is
        // then turned into a device-space offset.
        t1ForwardDelta(sub(add(sbUsed_.x, adx), asb), add(sbUsed_.y, ady), &offset);
        req_->seac->accentOffset = exchanged(offset);
        req_->seac->accentCode = integerPart(achar);
        req_->seac->baseCode = integerPart(bchar);
        // Both codes and the offset are already in the request here, so the caller can use them
        // after kT1SeacMet.
        if (req_->flags & kT1StopAtSeac)
            throw Stop{kT1SeacMet};
        req_->flags |= kT1AccentComponent;
        restart();
    }

    void callsubr()
    {
        // Summed in 64 bits so that a large operand plus the offset cannot wrap into the valid
        // range.
        std::int64_t number = std::int64_t(integerPart(pop())) + inst_->subrOffset;
        if (depth_ >= kT1MaxSubrDepth || number < 0 || number >= inst_->subrCount)
            fail();
        ++depth_;
        Frame& f = frames_[depth_];
        f.kind = kT1FetchSubr;
        f.index = std::int32_t(number);
        f.pos = 0;
        f.bytes = fetch(kT1FetchSubr, f.index);
        f.valid = true;
    }

    void ret()
    {
        if (depth_ == 0)
            fail();
        // The caller's bytes may be stale by now. Its position is untouched, and the next read
        // restores the data through frame().
        --depth_;
    }

    void transientReady()
    {
        // The array is allocated on first use and belongs to the instance, so stored values last
        // from one glyph to the next. The size limit keeps the byte count at or below 4 MiB, and
        // the clearing gives unset entries the value 0.
        if (inst_->transient)
            return;
        if (!client_->allocateBlock || inst_->transientSize <= 0 || inst_->transientSize > (1 << 20))
            fail();
        void* block = client_->allocateBlock(std::uint32_t(inst_->transientSize) * 4, client_->clientData);
        if (!block)
            fail();
        inst_->transient = static_cast<Fixed*>(block);
        std::memset(inst_->transient, 0, std::size_t(inst_->transientSize) * 4);
    }
    Fixed& transient(Fixed index)
    {
        transientReady();
        std::int32_t i = integerPart(index);
        if (i < 0 || i >= inst_->transientSize)
            fail();
        return inst_->transient[i];
    }

    // Flex points are hinted character-space points already: they go
    // through the plain forward transform.
    T1Point plain(const T1Point& p)
    {
        T1Point d;
        t1Forward(p.x, p.y, &d);
        return d;
    }
    void flexCurve(const T1Point& c1, const T1Point& c2, const T1Point& end)
    {
        drawing();
        closed_ = false;
        T1Point from = exchanged(previous_);
        T1Point d1 = exchanged(plain(c1)), d2 = exchanged(plain(c2)), d3 = exchanged(plain(end));
        paths_->curveTo(&from, &d1, &d2, &d3, paths_->context);
        previous_ = plain(end);
    }
    void flexLine(const T1Point& end)
    {
        drawing();
        closed_ = false;
        T1Point d = exchanged(plain(end));
        paths_->lineTo(&d, paths_->context);
        previous_ = plain(end);
    }

    // A flex drawn with hints: flattened to a line or kept as curves by its
    // device depth against the flex height, its joint on the pixel grid.
    void hintedFlex(Fixed height)
    {
        T1Point* f = flex_;
        // The flex height is in hundredths of a pixel: 50 gives r = 0.5 pixel.
        Fixed r = (height < 0 ? sub(0, height) : height) / 100;
        auto absDiff = [](Fixed a, Fixed b) {
            std::int64_t d = std::int64_t(a) - b;
            return d < 0 ? -d : d;
        };
        // The axis with the greater distance between hinted reference point and joint is the one
        // the flex bends along. For a shallow bend in a horizontal edge that is y.
        bool deepX = absDiff(f[1].x, f[5].x) >= absDiff(f[1].y, f[5].y);
        auto along = [deepX](T1Point& p) -> Fixed& { return deepX ? p.x : p.y; };
        int shape = t1Transforms.forwardCase;
        T1Point c2 = f[2], c3 = f[3], joint = f[5], c6 = f[6], c7 = f[7];
        // Under a general matrix a glyph axis has no single device axis to round on, so the points
        // stay as they are. Equal values of joint and end would make the division below divide by
        // zero.
        if (shape != kMatrixGeneral && along(f[5]) != along(f[8])) {
            Fixed l = fixedDiv(sub(along(f[1]), along(f[8])), sub(along(f[5]), along(f[8])));
            l = l < 0 ? sub(0, l) : l;
            T1Point flat[4] = {f[2], f[3], f[6], f[7]};
            // The control points are scaled towards the level of the end point. With the end at 0,
            // the reference point at 0 and the joint at 5, l is 0 and all four fall onto the level
            // of the end.
            for (T1Point& p : flat)
                along(p) = add(along(f[8]), fixmul(sub(along(p), along(f[8])), l));
            // The depth in device space along the axis the deep one maps to.
            Fixed depth = Fixed((std::int64_t(sub(along(f[4]), along(f[0]))) + 0x8000) & ~std::int64_t(0xFFFF));
            T1Point dd;
            if (deepX)
                t1ForwardDelta(depth, 0, &dd);
            else
                t1ForwardDelta(0, depth, &dd);
            // A diagonal matrix keeps glyph x on device x; in the remaining case the axes trade
            // places.
            bool deviceX = (shape == kMatrixDiagonal) == deepX;
            Fixed dDepth = deviceX ? dd.x : dd.y;
            // Shallower than the flex height: the joint drops to the reference point and the
            // scaled control points are used. If the reference point is level with the end, the
            // test at the bottom then draws a single line.
            if ((dDepth < 0 ? sub(0, dDepth) : dDepth) < r) {
                c2 = flat[0];
                c3 = flat[1];
                c6 = flat[2];
                c7 = flat[3];
                joint = f[1];
            }
            // 66 is about 0.001 unit. A joint that was just flattened equals f[1], so it skips the
            // placement.
            if (absDiff(along(joint), along(f[1])) > 66) {
                T1Point p1 = plain(f[1]);
                Fixed R = deviceX ? p1.x : p1.y;
                if (!t1Hints.referenceWidthMode)
                    R = sub(R, 0x8000);
                Fixed units = Fixed((std::int64_t(sub(along(joint), along(f[1]))) + 0x8000) & ~std::int64_t(0xFFFF));
                T1Point wd;
                if (deepX)
                    t1ForwardDelta(units, 0, &wd);
                else
                    t1ForwardDelta(0, units, &wd);
                Fixed w = deviceX ? wd.x : wd.y;
                Fixed wr = Fixed((std::int64_t(w) + 0x8000) & ~std::int64_t(0xFFFF));
                // A flex that stays curved keeps a depth of at least one pixel, in the direction
                // of w.
                if (wr == 0)
                    wr = w < 0 ? -kFixedOne : kFixedOne;
                std::int64_t v = std::int64_t(R) + wr;
                std::int64_t fl = v & ~std::int64_t(0xFFFF), ce = (v + 0xFFFF) & ~std::int64_t(0xFFFF);
                // Mirrors v within its pixel and leaves a whole v unchanged. Outside reference
                // width mode, a reference at 10.5 with wr = 1 gives R = 10, v = 11, placed = 11,
                // and the joint lands at 11.5. A reference at 10.25 gives v = 10.75, placed =
                // 10.25, and 10.75.
                std::int64_t placed = ce + fl - v;
                if (!t1Hints.referenceWidthMode)
                    placed += 0x8000;
                T1Point device = p1;
                (deviceX ? device.x : device.y) = Fixed(placed > kSaturateHigh ? kSaturateHigh
                                                        : placed < kSaturateLow ? kSaturateLow
                                                                                 : placed);
                T1Point back;
                t1Inverse(device.x, device.y, &back);
                // The control points on both sides of the joint move with it; otherwise the curves
                // would meet there at a changed angle.
                Fixed moved = sub(along(back), along(joint));
                along(joint) = along(back);
                along(c3) = add(along(c3), moved);
                along(c6) = add(along(c6), moved);
            }
        }
        // A joint level with the end point on either axis means there is no bend left to draw.
        if (joint.x == f[8].x || joint.y == f[8].y) {
            flexLine(f[8]);
            return;
        }
        flexCurve(c2, c3, joint);
        flexCurve(c6, c7, f[8]);
    }

    void flexEnd(int n)
    {
        // Seven moves leave the count at 9, as the first and the fourth store two points each. The
        // three arguments are height, end x and end y.
        if (flexCount_ != 9 || n != 3)
            fail();
        Fixed endY = pop(), endX = pop();
        Fixed height = pop();
        // The end is written in the charstring's own coordinates, so it is shifted when the client
        // supplied another bearing. With an own bearing of 50 and 60 in use, an end x of 300
        // becomes 310.
        T1Point end{add(endX, sub(sbUsed_.x, sbOwn_.x)), add(endY, sub(sbUsed_.y, sbOwn_.y))};
        flexActive_ = false;
        flex_[9] = end;
        // The survey takes no segments from a flex; only its point of departure moves on.
        if (survey()) {
            last_ = end;
        } else if (!metricsOnly_) {
            if (hinting_) {
                hintedFlex(height);
            } else {
                flexCurve(flex_[2], flex_[3], flex_[5]);
                flexCurve(flex_[6], flex_[7], flex_[8]);
            }
        }
        current_ = end;
        // y goes first so that the two pops yield x, then y, as the set-current-point command
        // reads them.
        pushResult(end.y);
        pushResult(end.x);
    }

    void blend(int results)
    {
        int m = inst_->masters;
        if (m < 1 || m > kT1MaxMasters)
            fail();
        int count = results * m;
        if (sp_ < count)
            fail();
        // The block holds one base value per result, then masters - 1 deltas for each result in
        // turn. With 2 results and 3 masters, v[0] and v[1] are bases, v[2] and v[3] belong to the
        // first result, v[4] and v[5] to the second. Weight 0 is not needed, since the base enters
        // in full.
        Fixed* v = stack_ + (sp_ - count);
        Fixed out[6];
        for (int i = 0; i < results; ++i) {
            Fixed r = v[i];
            for (int j = 1; j < m; ++j)
                r = add(r, fixmul(inst_->weights[j], v[results + i * (m - 1) + (j - 1)]));
            out[i] = r;
        }
        sp_ -= count;
        for (int i = 0; i < results; ++i)
            push(out[i]);
        // The results are already on the operand stack, so the pop commands that follow only count
        // this down.
        valuesLeft_ = results;
    }

    void otherSubr()
    {
        std::int32_t k = integerPart(pop());
        std::int32_t n = integerPart(pop());
        if (n < 0 || n > sp_)
            fail();
        switch (k) {
        case 0:
            flexEnd(n);
            return;
        case 1:
            sp_ -= n;
            flexActive_ = true;
            flexCount_ = 0;
            return;
        case 2:
            // move() has already stored the flex point, so just the arguments are dropped.
            sp_ -= n;
            return;
        case 3:
            if (n != 1)
                fail();
            // Hint replacement: the argument is a subroutine number and goes back unchanged, for
            // the following pop and callsubr to run the new stem commands.
            pushResult(pop());
            t1Hints.mapsFinal = true;
            t1Hints.spacingRepairAllowed = false;
            if (survey())
                stemNodesClearActive();
            edgeMapsEmpty();
            if (t1Hints.spacingRepairMoved) {
                // Spacing repair moved stems of the first hint set: the
                // glyph runs again without it.
                t1Hints.spacingRepairMoved = false;
                // startPass and not restart: restart would allow spacing repair again, and the
                // glyph could come back here with the same stems moved.
                startPass();
            }
            return;
        case 4:
            if (n != 1)
                throw Stop{kT1InvalidFont};
            pop();
            rawMark_ = false;
            // The argument is discarded and the next pop yields 3 in its place.
            pushResult(3 * kFixedOne);
            return;
        case 6:
            if (n != 0)
                fail();
            // fittingFailed breaks a loop. After a failed fit the glyph runs again in the direct
            // pass and meets this OtherSubr again; without the test it would start another survey.
            if (hinting_ && t1Stems.pass == kT1PassDirect && !t1Stems.fittingFailed) {
                // Global hinting: the glyph is surveyed first.
                stemSurveyBegin();
                t1Stems.pass = kT1PassSurvey;
                restart();
            }
            return;
        case 12:
        case 13:
            counterValues(k, n);
            return;
        case 14:
        case 15:
        case 16:
        case 17:
            blend(k - 13);
            return;
        case 18:
            blend(6);
            return;
        case 19: {
            transientReady();
            std::int64_t i = integerPart(pop());
            if (i < 0 || i + inst_->masters > inst_->transientSize)
                fail();
            for (int j = 0; j < inst_->masters; ++j)
                inst_->transient[i + j] = inst_->weights[j];
            return;
        }
        case 20: case 21: case 22: case 23: {
            // The second operand is on top, which matters for the difference and the quotient.
            Fixed b = pop(), a = pop();
            Fixed r = k == 20 ? add(a, b) : k == 21 ? sub(a, b) : k == 22 ? fixmul(a, b) : fixedDiv(a, b);
            push(r);
            valuesLeft_ = 1;
            return;
        }
        case 24:
        case 26: {
            Fixed i = pop(), v = pop();
            transient(i) = v;
            return;
        }
        case 25: {
            Fixed i = pop();
            push(transient(i));
            valuesLeft_ = 1;
            return;
        }
        case 27: {
            Fixed d = pop(), c = pop(), b = pop(), a = pop();
            // The operands 10 20 3 4 yield 10, because 3 <= 4; with 5 4 at the end they yield 20.
            push(c <= d ? a : b);
            valuesLeft_ = 1;
            return;
        }
        case 28:
            inst_->seed = inst_->seed * 1103515245u + 12345u;
            // The result lies between 1/65536 and 1.0 and is never 0. The seed stays in the
            // instance, so the sequence goes on from glyph to glyph.
            push(Fixed(((inst_->seed >> 16) & 0xFFFF) + 1));
            valuesLeft_ = 1;
            return;
        default:
            clientOtherSubr(k, n);
            return;
        }
    }

    // OtherSubrs 12 and 13: the counter-control values are collected, and
    // with 13 counter control runs and the glyph goes on in the
    // counter-controlled pass.
    void counterValues(std::int32_t k, std::int32_t n)
    {
        if (n < 1 || n > 22)
            fail();
        // Without a survey there are no collected stems to control, so the values are dropped.
        if (t1Stems.pass == kT1PassDirect) {
            sp_ -= n;
            return;
        }
        for (std::int32_t i = 0; i < n; ++i) {
            if (t1Stems.counterValueCount >= kT1CounterValuesMax)
                fail();
            // Values are stored from the top of the stack down, and nothing else may be left below
            // them.
            t1Stems.counterValues[t1Stems.counterValueCount++] = pop();
        }
        if (sp_ != 0)
            fail();
        if (k != 13)
            return;
        counterControlRun(sbOwn_.x, sbOwn_.y, inst_->counterParameter);
        // From here on the survey is over, so the rest of the glyph is drawn in this same pass
        // without a restart.
        t1Stems.pass = t1Stems.fittingFailed ? kT1PassDirect : kT1PassCounters;
        if (metricsOnly_)
            return;
        // The path drawn so far is discarded; what follows starts at the
        // current point, as after the side bearing, so that a line drawn
        // next never lacks a move.
        if (paths_->begin)
            paths_->begin(paths_->context);
        closed_ = true;
        previous_ = device(current_);
        T1Point p = exchanged(previous_);
        paths_->moveTo(&p, paths_->context);
    }

    void clientOtherSubr(std::int32_t k, std::int32_t n)
    {
        Fixed area[kT1ArgumentStack + 2];
        sp_ -= n;
        for (int i = 0; i < n; ++i)
            area[i] = stack_[sp_ + i];
        // The count and the OtherSubr number follow the arguments, which is why area has two more
        // entries than the stack.
        area[n] = n * kFixedOne;
        area[n + 1] = k * kFixedOne;
        // If the client has no handler, the arguments themselves come back through the pops, in
        // their original order.
        if (client_->runOtherSubr)
            client_->runOtherSubr(n + 1, area, client_->clientData);
        // The pops that follow take the results straight from the area.
        for (int i = 0; i < n; ++i) {
            // Looks ahead for the two-byte pop command and consumes it here. Other bytes end the
            // transfer, and further pops are handled by escape().
            Frame& f = frame();
            if (f.pos + 2 > f.bytes.length || f.bytes.data[f.pos] != 12 || f.bytes.data[f.pos + 1] != 17)
                break;
            f.pos += 2;
            push(area[i]);
        }
    }

    void escape()
    {
        std::uint8_t e = nextByte();
        switch (e) {
        case 0: // dotsection
            sp_ = 0;
            return;
        case 1: // vstem3
        case 2: { // hstem3
            Fixed o[6];
            // Copied out because the pointer would otherwise refer to a stack that has been
            // cleared for reuse.
            std::memcpy(o, operands(6), sizeof o);
            sp_ = 0;
            stem3(o, e == 2);
            return;
        }
        case 6:
            seac();
            return;
        case 7: {
            const Fixed* o = operands(4);
            Fixed sbx = o[0], sby = o[1], wx = o[2], wy = o[3];
            sp_ = 0;
            sideBearingAndWidth(sbx, sby, wx, wy);
            return;
        }
        case 12: {
            Fixed b = pop(), a = pop();
            // A raw integer is not scaled by 65536, so the divisor loses its scale as well. 100000
            // divided by 4 arrives as 100000 and 4.0; with b reduced to 4 the quotient is 25000.0,
            // which fits a Fixed.
            if (rawMark_) {
                b >>= 16;
                rawMark_ = false;
            }
            push(fixedDiv(a, b));
            return;
        }
        case 16:
            otherSubr();
            return;
        case 17:
            // Values left on the operand stack by blend or the arithmetic OtherSubrs are already
            // where pop would put them.
            if (valuesLeft_ > 0) {
                --valuesLeft_;
                return;
            }
            if (resultCount_ == 0)
                fail();
            push(results_[--resultCount_]);
            return;
        case 33: {
            const Fixed* o = operands(2);
            // Moves the pen without drawing. After a flex the operands are the end point from
            // flexEnd, already adjusted for the bearing in use.
            current_ = {o[0], o[1]};
            sp_ = 0;
            return;
        }
        default:
            fail();
        }
    }

    void command(std::uint8_t b)
    {
        // An escape counts as one command and pushed numbers are not counted.
        if (++commands_ > kT1CommandBudget)
            fail();
        switch (b) {
        case 1:
        case 3: {
            const Fixed* o = operands(2);
            Fixed edge = o[0], width = o[1];
            sp_ = 0;
            stem(edge, width, b == 1);
            return;
        }
        case 4: {
            Fixed dy = operands(1)[0];
            sp_ = 0;
            current_.y = add(current_.y, dy);
            move();
            return;
        }
        case 5: {
            const Fixed* o = operands(2);
            current_ = {add(current_.x, o[0]), add(current_.y, o[1])};
            sp_ = 0;
            line();
            return;
        }
        case 6:
            current_.x = add(current_.x, operands(1)[0]);
            sp_ = 0;
            line();
            return;
        case 7:
            current_.y = add(current_.y, operands(1)[0]);
            sp_ = 0;
            line();
            return;
        case 8: {
            const Fixed* o = operands(6);
            Fixed v[6];
            std::memcpy(v, o, sizeof v);
            sp_ = 0;
            relativeCurve(v[0], v[1], v[2], v[3], v[4], v[5]);
            return;
        }
        case 9:
            sp_ = 0;
            drawing();
            if (survey()) {
                // The closing edge is surveyed too, as it may be a side of a stem. current_ is
                // left alone, so a relative move afterwards starts from the last drawn point and
                // not from the subpath's start.
                segmentSurvey(current_, subpathStart_);
                return;
            }
            if (!metricsOnly_ && !closed_) {
                paths_->closePath(paths_->context);
                closed_ = true;
            }
            return;
        case 10:
            callsubr();
            return;
        case 11:
            ret();
            return;
        case 12:
            escape();
            return;
        case 13: {
            const Fixed* o = operands(2);
            Fixed sbx = o[0], wx = o[1];
            sp_ = 0;
            sideBearingAndWidth(sbx, 0, wx, 0);
            return;
        }
        case 14:
            sp_ = 0;
            endchar();
            return;
        case 15: {
            const Fixed* o = operands(2);
            // Absolute coordinates count x from the side bearing in use and take y as written.
            current_ = {add(o[0], sbUsed_.x), o[1]};
            sp_ = 0;
            move();
            return;
        }
        case 17: {
            const Fixed* o = operands(6);
            T1Point c1{add(o[0], sbUsed_.x), o[1]}, c2{add(o[2], sbUsed_.x), o[3]}, end{add(o[4], sbUsed_.x), o[5]};
            sp_ = 0;
            curve(c1, c2, end);
            return;
        }
        case 21: {
            const Fixed* o = operands(2);
            current_ = {add(current_.x, o[0]), add(current_.y, o[1])};
            sp_ = 0;
            move();
            return;
        }
        case 22:
            current_.x = add(current_.x, operands(1)[0]);
            sp_ = 0;
            move();
            return;
        case 30: {
            const Fixed* o = operands(4);
            Fixed v[4];
            std::memcpy(v, o, sizeof v);
            sp_ = 0;
            // The first tangent is vertical and the last horizontal, so dx1 and dy3 are left out
            // of the operands and are 0.
            relativeCurve(0, v[0], v[1], v[2], v[3], 0);
            return;
        }
        case 31: {
            const Fixed* o = operands(4);
            Fixed v[4];
            std::memcpy(v, o, sizeof v);
            sp_ = 0;
            // The reverse case: horizontal start, vertical end, with dy1 and dx3 equal to 0.
            relativeCurve(v[0], 0, v[1], v[2], 0, v[3]);
            return;
        }
        default:
            fail();
        }
    }

    void step()
    {
        std::uint8_t b = nextByte();
        if (b >= 32) {
            if (b <= 246) {
                // One byte covers -107 to 107; byte 139 is 0.
                push((std::int32_t(b) - 139) * kFixedOne);
            } else if (b <= 250) {
                std::int32_t w = nextByte();
                // Two bytes cover 108 to 1131: 247 followed by 0 is 108, and 250 followed by 255
                // is 1131.
                push(((std::int32_t(b) - 247) * 256 + w + 108) * kFixedOne);
            } else if (b <= 254) {
                std::int32_t w = nextByte();
                // The negative counterpart, from -108 to -1131.
                push((-(std::int32_t(b) - 251) * 256 - w - 108) * kFixedOne);
            } else {
                std::uint32_t v = 0;
                for (int i = 0; i < 4; ++i)
                    v = (v << 8) | nextByte();
                std::int32_t s = std::int32_t(v);
                // Within this range the integer can be scaled to a Fixed without overflow. A
                // larger one is pushed unscaled and marked, for a division to bring it into range.
                if (s >= -32000 && s <= 32000) {
                    push(s * kFixedOne);
                } else {
                    push(s);
                    rawMark_ = true;
                }
            }
            return;
        }
        command(b);
    }

    T1Instance* inst_;
    const T1Client* client_;
    T1Metrics* metrics_;
    const T1PathProcs* paths_;
    T1Request* req_;
    bool metricsOnly_ = false;
    bool separate_ = false;
    std::int32_t mergeX_ = 0, mergeY_ = 0; // the earlier components' move, whole pixels
    bool exchange_ = false;
    bool hinting_ = false;
    bool hintY_ = false;

    Fixed stack_[kT1ArgumentStack] = {};
    int sp_ = 0;
    bool rawMark_ = false;
    // Slot 0 is the glyph itself, the others are nested subroutine calls.
    Frame frames_[kT1MaxSubrDepth + 1];
    int depth_ = 0;

    // Character-space values: the pen, the bearing in force, the bearing from the charstring, and
    // the advance in force.
    T1Point current_{}, sbUsed_{}, sbOwn_{}, width_{};
    // Last drawn point in device space, before any axis exchange.
    T1Point previous_{};
    T1Point last_{}, subpathStart_{}; // character space, for the survey
    // True while the current subpath has no segment that still needs a closePath.
    bool closed_ = true;
    bool widthSet_ = false;
    bool flexActive_ = false;
    int flexCount_ = 0;
    T1Point flex_[kFlexPoints] = {};
    Fixed results_[kResults] = {};
    int resultCount_ = 0;
    // Results still to be popped that already lie on stack_.
    int valuesLeft_ = 0;
    int restarts_ = 0;
    std::int64_t commands_ = 0;
};

} // namespace

int type1CharstringRun(T1Instance* instance, const T1Client* client, T1Metrics* metrics, const T1PathProcs* paths,
                       T1Request* request)
{
    // A missing client is reported by go() as kT1NoGlyphData. metrics may be null in any run,
    // paths only when the request asks for metrics alone.
    if (!instance || !request)
        return kT1Malformed;
    Run run(instance, client, metrics, paths, request);
    return run.go();
}
