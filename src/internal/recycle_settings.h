// The recycle-bin settings: the enabled and administrators-only flags of a
// share's record, and the switch of the home bins. The share name is
// checked by the caller; "home" in any letter case names the home bins.
#ifndef VORN_RECYCLE_SETTINGS_H
#define VORN_RECYCLE_SETTINGS_H

namespace vornrecycle {

// The home bins' switch as the key check gives it (1, 0, or its failure
// value).
int HomeShareStatusGet();
// Writes the home bins' switch ("yes" for 1, else "no"): 0 or -1.
int HomeShareStatusSet(int blEnabled);

// The enabled flag of szShare into *pblEnabled: 0, or -1 with nothing
// stored.
int StatusGet(const char *szShare, int *pblEnabled);
// Sets the enabled flag of szShare, writing the record only on a change.
int StatusSet(const char *szShare, int blEnabled);

// The administrators-only flag (0 for the home bins): 0, or -1.
int AdminOnlyStatusGet(const char *szShare, int *pblAdminOnly);
// Sets the administrators-only flag; nothing is written for the home bins.
int AdminOnlyStatusSet(const char *szShare, int blAdminOnly);

}  // namespace vornrecycle

#endif
