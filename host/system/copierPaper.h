// The paper in the simulated copier, as an operator handles it: at power-on
// the cassettes hold the sizes the printer description lists, and the
// console's loadPaper puts paper into the tray a page waits for.
#pragma once

// Fills cassette 1, cassette 2 and the manual feeder, in that order, with
// the first distinct paper sizes of the file's *PaperDimension entries that
// the engine has codes for.  Trays without a size keep theirs; a missing
// file changes nothing.  The number of trays filled.
int copierPaperFromPpd(const char* ppdPath);

// Loads the named paper ("A4", "Letter", ...) into the tray given (1 and 2
// the cassettes, 3 the manual feeder) or, with tray 0, into the tray the
// engine waits for paper in; 0, or -1 (with a console line) for an unknown
// name or tray, or when tray 0 is given and no page waits for paper.
int loadPaper(const char* name, int tray = 0);
