// Isolated world, evaluated when a page has committed: gives the page its
// token, whether or not the relay has started yet.
if (globalThis.@RELAY_SLOT@) globalThis.@RELAY_SLOT@.page(@TOKEN@);
else globalThis.@PAGE_SLOT@ = @TOKEN@;
