/* The page scripts (page_scripts/), as text inside the program; a start and
   an end symbol frame each (page_scripts.hpp). */
    .section .rodata
    .globl halvet_bridge_script
    .globl halvet_bridge_script_end
halvet_bridge_script:
    .incbin HALVET_BRIDGE_SCRIPT
halvet_bridge_script_end:
    .globl halvet_drag_region_script
    .globl halvet_drag_region_script_end
halvet_drag_region_script:
    .incbin HALVET_DRAG_REGION_SCRIPT
halvet_drag_region_script_end:
    .globl halvet_os_script
    .globl halvet_os_script_end
halvet_os_script:
    .incbin HALVET_OS_SCRIPT
halvet_os_script_end:
    .section .note.GNU-stack,"",@progbits
