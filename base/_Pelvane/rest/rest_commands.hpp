// The command sets of the REST masters (RestMasterCommands and its Balluff
// and SICK variants, nested in RestMasterDriver) and the introspection of the
// REST interface's API description that they carry.
//
// The static description operations are called from C++ directly: they are
// reached on the class itself, so no variant replaces them. What a variant may
// replace (`_chkDlTree`, `_getTree`, `_rawGetTree`) is called through the
// command-set object.
#pragma once

#include "pelvane.hpp"

namespace brevant::pelvane::restcmd {

using O = py::object;

inline O commands_class() { return global("RestMasterDriver").attr("RestMasterCommands"_n); }
inline O text(py::handle value) { return py::str(value); }

// A member of a map, None when it is missing (`adef.get(key)`).
inline O member(O map, const char *key) { return map.attr("get"_n)(key); }

// rest_commands.cpp: the address builder shared with the help addresses.
O getAdr(O port, O masterNumber, O device, O adr, O base);

// Help text built from many pieces and joined once: adding piece by piece
// would copy the text so far with every piece. As it grows it counts against
// the text budget of the help request running in this thread (rest_api_help.cpp),
// so a text too long for the budget ends in the error at once, not when it is
// whole; on its own, outside a help request, it counts only itself.
class HelpText {
public:
    HelpText();
    void add(O piece);
    O text() const;

private:
    py::list parts_;
    long start_;
    long size_ = 0;
};

// rest_api_tree.cpp: the description primitives and the listing.
O getHelpAdr(O adr, O port, O masterNumber, O device);
O isAdrSpec(O adr);
O getTreeRef(O yaml, O ref);
O getTypeName(O adef);
bool is_annot(O adef);
O isAnnot(O adef);
O getSimpleInfo(O ind, O name, O aType, O req, O allOf, O vals, O adef);
O getTreeInfo(O yaml, O tree, O adr, O raiseException);
O getType(O yaml, O res);

// rest_api_help.cpp: schemas, help texts.
O getDef(O yaml, O adef);
O getParameters(O yaml, O adef);
O getSchema(O yaml, O tdef);
O getPropInfo(O yaml, O pname, O pdef, O req, O addExample, O descr, O vals, O indent,
              O isAllOf);
O getTypeInfo(O yaml, O name, O tinfo, O addExample, O descr, O vals, O indent, O allOf,
              O treq);
O getExampInfo(O ind, O examples, O multiEx);

// The instance operations of the trees and the help, bound by
// define_rest_commands in the order of the class body.
O getTreeInfoCmd(O self);
O getTree(O self, O adr, O port, O masterNumber, O device);
O getTreeTags(O self);
O helpTree(O self, O adr, O port, O masterNumber, O device, O typeFilter, O tag, O doPrint);
O getTreeOf(O self);
O chkDlTree(O self);
O rawGetTree(O self, O adr, O port, O masterNumber, O device, O typeFilter, O tag, O mode,
             O descr);
extern const char *const kHelpTreeDoc;

// The command sets, all three classes; called by define_rest_master.
void define_rest_commands(py::module_ &m);

}  // namespace brevant::pelvane::restcmd
