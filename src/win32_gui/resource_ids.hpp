#pragma once
// The program's resources (tamrixisp_gui.rc.in). Plain defines: the resource compiler reads them too.

// The program's icon: the first, which Explorer and the shortcuts show.
#define PROGRAM_ICON 1
