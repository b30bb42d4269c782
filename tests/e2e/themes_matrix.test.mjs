// Every page under the matrix theme: see theme_walk.mjs.

import { walkTheme } from './theme_walk.mjs';

walkTheme('matrix');
