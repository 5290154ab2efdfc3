// Isolated world: one event for one listener of the page with that token.
if (globalThis.@RELAY_SLOT@) globalThis.@RELAY_SLOT@.deliver(@TOKEN@, @HANDLER@, @EVENT@);
