<?xml version="1.0"?>
<!-- Shows a query-string reply (rows of one table) as an HTML table. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:template match="/">
    <html><body>
      <table border="1">
        <xsl:for-each select="//ROW">
          <tr><xsl:for-each select="*"><td><xsl:value-of select="."/></td></xsl:for-each></tr>
        </xsl:for-each>
      </table>
    </body></html>
  </xsl:template>
</xsl:stylesheet>
