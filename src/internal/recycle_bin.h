// What the movers share with bin creation.
#ifndef VORN_RECYCLE_BIN_H
#define VORN_RECYCLE_BIN_H

namespace vornrecycle {

// Makes the bin "#recycle" of szSharePath (a share or a home) with its
// folder file; 0 when both exist afterwards.
int RecycleBinMkdir(const char *szSharePath, int blCaseless, int blAdminOnly);

}  // namespace vornrecycle

#endif
