// Evaluated in the top document once the shell has seen it commit.
if (window.@RELAY_SLOT@) window.@RELAY_SLOT@.page(@TOKEN@);
else window.@PAGE_SLOT@ = @TOKEN@;
