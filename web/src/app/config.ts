/** The maker's website behind the brand link; set at build time through VITE_VORNELDA_WEBSITE_URL. */
export const WEBSITE_URL: string = import.meta.env.VITE_VORNELDA_WEBSITE_URL || "https://vornelda.com/";
