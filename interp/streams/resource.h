// The resource operators.  The machinery itself (categories, their
// implementation dictionaries, the instances) is PostScript of the VM image
// held in the internal dictionary; each operator checks its operands and
// runs the procedure the internal dictionary holds for it.
#pragma once

void findresourceOp();      // key category -> instance
void defineresourceOp();    // key instance category -> instance
void undefineresourceOp();  // key category ->
void resourcestatusOp();    // key category -> status size true | false
